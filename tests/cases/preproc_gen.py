#!/usr/bin/env python3
"""Writes the data and pedigree files of tests/cases/preproc_routes and of
tests/cases/manual_preproc (run once; the files are kept; the parameter
files there are written by hand).

A small herd for the table of tests/e2e/preproc_routes_test.cpp, which runs
each model on these plain files and on the pre-processed files it writes
from them.  Pedigree "p.ped": founders 1..8, a generation 9..20, a
generation 21..40 with records, and 99, an animal linked to nothing; the
animals 41 and 42 of the data and their dams 50 and 51 and sire 52 have no
line (base animals).  "gg.ped" adds three genetic-group shares in
thousandths (and lines for 41 and 42), "sires.ped" is the sire-model pedigree of the sires (sire,
its sire, maternal grandsire).  Data: "d1.dat" one record per animal,
"d2.dat" one to three records per animal at ages 10 to 50 (the ages
equally spaced), "t2.dat" the records of "d2.dat" one line per trait and
record (columns animal, soc (the animal again, for social effects), dam,
pe, mpe, herd, sex, pen, age, time, cov, w, then the traits), "gin.dat" the animals of "d1.dat" coded 500 + identity for the
general inverse "animal.gin" (the inverse of the relationship matrix of
the pedigree's animals, codes in "animal.codes").  No numpy: a fixed
linear congruential stream keeps the files reproducible.
"""
import math
import os

from manual_gen import Lcg  # the one fixed stream of the generators

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "preproc_routes")


def write(name, lines):
    os.makedirs(HERE, exist_ok=True)
    with open(os.path.join(HERE, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def pedigree(r):
    ped = {i: (0, 0) for i in range(1, 9)}
    for i in range(9, 21):
        ped[i] = (1 + (i % 2), 3 + r.below(6))
    for i in range(21, 41):
        ped[i] = (9 + r.below(3), 12 + r.below(9))
    ped[99] = (0, 0)
    return ped


def shares(ped):
    """Group shares in thousandths: founders 1..3 group 1, 4..6 group 2,
    7..8 group 3; offspring the mean of their parents (base animals of the
    data are not in the file)."""
    sh = {}
    for i in sorted(ped):
        s, d = ped[i]
        if s == 0 and d == 0:
            g = 0 if i <= 3 else 1 if i <= 6 else 2
            sh[i] = [1000 if k == g else 0 for k in range(3)]
        else:
            sh[i] = [(a + b) // 2 for a, b in zip(sh[s], sh[d])]
            sh[i][0] += 1000 - sum(sh[i])
    return sh


def nrm_inverse(ids, ped):
    """A-inverse by Henderson's rules with inbreeding, over ids (ascending,
    parents before offspring); its log determinant."""
    pos = {a: k for k, a in enumerate(ids)}
    n = len(ids)
    A = [[0.0] * n for _ in range(n)]
    for i, a in enumerate(ids):
        s, d = ped.get(a, (0, 0))
        si, di = pos.get(s), pos.get(d)
        for j in range(i):
            A[i][j] = A[j][i] = 0.5 * ((A[j][si] if si is not None else 0) + (A[j][di] if di is not None else 0))
        A[i][i] = 1 + (0.5 * A[si][di] if si is not None and di is not None else 0)
    inv = {}
    logdet_a = 0.0
    for i, a in enumerate(ids):
        s, d = ped.get(a, (0, 0))
        par = [pos[p] for p in (s, d) if p in pos]
        f = [A[p][p] - 1 for p in par]
        dd = 1.0 - 0.25 * len(par) - 0.25 * sum(f)
        logdet_a += math.log(dd)
        coef = [(i, 1.0)] + [(p, -0.5) for p in par]
        for x, cx in coef:
            for y, cy in coef:
                if x >= y:
                    inv[(x, y)] = inv.get((x, y), 0.0) + cx * cy / dd
    return inv, -logdet_a


def main():
    r = Lcg(106)
    ped = pedigree(r)
    sh = shares(ped)
    write("p.ped", ["%4d %4d %4d" % (a, *ped[a]) for a in sorted(ped)])
    # the base animals 41 and 42 of the data take lines of their own there,
    # for their shares
    sh[41] = sh[42] = [0, 0, 1000]
    gg = {**ped, 41: (0, 0), 42: (0, 0)}
    write("gg.ped", ["%4d %4d %4d %5d %5d %5d" % (a, *gg[a], *sh[a]) for a in sorted(gg) if a != 99])

    # the animals with records, their parents (41 and 42 without a line)
    recs = list(range(21, 43))
    parents = dict(ped)
    parents[41], parents[42] = (52, 50), (52, 51)
    u = {}
    for a in sorted(set(list(ped) + [41, 42, 50, 51, 52])):
        s, d = parents.get(a, (0, 0))
        u[a] = 0.5 * (u.get(s, 0) + u.get(d, 0)) + math.sqrt(0.5 if s and d else 1.0) * 2.0 * r.normal()
    herd = {a: 11 + r.below(3) for a in recs}
    sex = {a: 1 + (a % 2) for a in recs}
    pen = {a: 101 + (k // 5) for k, a in enumerate(recs)}
    pe = {a: 1.5 * r.normal() for a in recs}
    mpe = {d: r.normal() for d in set(parents[a][1] for a in recs)}
    ages = [10, 20, 30, 40, 50]

    def values(a, age, k):
        s, d = parents[a]
        base = 20 + (herd[a] - 12) * 1.5 + (sex[a] - 1) * 2.0 + u[a] + 0.5 * u[d] + mpe[d] + pe[a]
        y1 = base + 0.05 * age + 2.0 * r.normal()
        y2 = 0.5 * base + 1.5 * r.normal()
        if (a + k) % 4 == 0:
            y2 = -9
        return y1, y2

    def line(a, age, k, time):
        s, d = parents[a]
        y1, y2 = values(a, age, k)
        cov = 3 + 0.1 * ((a * 7) % 11) + 0.3 * r.normal()
        w = 0.5 + 0.1 * ((a + k) % 11)
        return "%3d %3d %3d %4d %4d %3d %d %4d %3d %2d %6.3f %4.2f %7.3f %7.3f" % (
            a, a, d, 1000 + a, 500 + d, herd[a], sex[a], pen[a], age, time, cov, w, y1, y2)

    d1 = [line(a, ages[a % 5], 0, 1) for a in recs]
    write("d1.dat", d1)
    d2, t2 = [], []
    for a in recs:
        n = 1 + (a % 3 != 0) + (a % 4 == 1)
        if a in (25, 30):
            n = 1
        start = a % 3
        for k in range(n):
            age = ages[(start + 2 * k) % 5]
            d2.append(line(a, age, k, 1 + k // 2))
    write("d2.dat", d2)
    # one line per trait and record: each animal's records of trait 1,
    # then of trait 2
    k0 = 0
    while k0 < len(d2):
        k1 = k0
        while k1 < len(d2) and d2[k1].split()[0] == d2[k0].split()[0]:
            k1 += 1
        for q in (1, 2):
            for row in d2[k0:k1]:
                v = row.split()
                if v[11 + q] != "-9":
                    t2.append("%d %s" % (q, " ".join(v[:12] + [v[11 + q]])))
        k0 = k1
    write("t2.dat", t2)

    # the sires' pedigree of a sire model: sire, its sire, maternal grandsire
    sires = sorted(set(parents[a][0] for a in recs))
    sped = {}
    for s in sorted(set(sires) | {1, 2}):
        ss, sd = parents.get(s, (0, 0))
        mgs = parents.get(sd, (0, 0))[0] if sd else 0
        sped[s] = (ss, mgs)
    write("sires.ped", ["%4d %4d %4d" % (s, *sped[s]) for s in sorted(sped)])
    write("sire.dat", ["%3d %3d %d %7.3f" % (parents[a][0], herd[a], sex[a], values(a, 30, 0)[0]) for a in recs])

    # a general inverse of every animal of the pedigree (99 too), coded
    # 500 + identity; data of the animals 21..40
    ids = sorted(ped)
    inv, logdet = nrm_inverse(ids, ped)
    write("animal.gin", ["%.12f" % logdet] + ["%d %d %.12f" % (y + 1, x + 1, v) for (x, y), v in sorted(inv.items())])
    write("animal.codes", ["%d %d" % (k + 1, 500 + a) for k, a in enumerate(ids)])
    write("gin.dat", ["%3d %3d %d %7.3f" % (500 + a, herd[a], sex[a], values(a, 30, 0)[0]) for a in recs if a <= 40])


def manual_preproc():
    """The worked example of pre-processed files (manual section 9.18):
    the records and pedigree of section 9.2 (tests/cases/manual_repeat)
    with the identities a written 5000 + 3a and the herd-years h 2016 + h
    ("cows.*"), and the same files pre-processed ("cowspp.*"): animals by
    their lines, pe and herd-year by their running numbers."""
    src = os.path.join(os.path.dirname(HERE), "manual_repeat")
    dst = os.path.join(os.path.dirname(HERE), "manual_preproc")
    os.makedirs(dst, exist_ok=True)
    rows = lambda f: [l.split() for l in open(os.path.join(src, f)) if l.strip()]
    ped = {int(r[0]): (int(r[1]), int(r[2])) for r in rows("milk.ped")}
    dat = [(int(r[0]), int(r[1]), int(r[2]), r[3]) for r in rows("milk.dat")]
    ident = lambda a: 5000 + 3 * a if a else 0

    def put(name, lines):
        with open(os.path.join(dst, name), "w") as f:
            f.write("\n".join(lines) + "\n")

    put("cows.dat", ["%5d %5d %5d %8s" % (ident(a), ident(p), 2016 + h, y) for a, p, h, y in dat])
    put("cows.ped", ["%5d %5d %5d" % (ident(a), ident(s), ident(d)) for a, (s, d) in sorted(ped.items())])
    # every animal of the pedigree has a line there, and the identities
    # keep their order: an animal's line is its number in 9.2
    line = {a: k + 1 for k, a in enumerate(sorted(ped))}
    pe = {a: k + 1 for k, a in enumerate(sorted(set(p for _, p, _, _ in dat)))}
    hy = {h: k + 1 for k, h in enumerate(sorted(set(h for _, _, h, _ in dat)))}
    put("cowspp.dat", ["%3d %3d %d %8s" % (line[a], pe[p], hy[h], y) for a, p, h, y in dat])
    ids = sorted(ped)
    A = {}
    out = []
    for i, a in enumerate(ids, 1):
        s, d = (line.get(x, 0) for x in ped[a])
        for j in range(1, i):
            A[j, i] = A[i, j] = 0.5 * ((A[j, s] if s else 0) + (A[j, d] if d else 0))
        A[i, i] = 1 + (0.5 * A[s, d] if s and d else 0)
        f = lambda k: A[k, k] - 1
        var = 0.5 - 0.25 * (f(s) + f(d)) if s and d else 0.75 - 0.25 * f(s or d) if s or d else 1.0
        out.append("%5d %3d %3d %.15g %.15g" % (ident(a), s, d, A[i, i] - 1, var))
    put("cowspp.ped", out)


if __name__ == "__main__":
    main()
    manual_preproc()

#!/usr/bin/env python3
"""Writes the data and pedigree files of the manual_* cases (run once; the
files are kept).

Small simulated data sets for the worked models of docs/manual.md, checked
against dense REML in tests/e2e/manual_test.cpp.  No numpy: a fixed linear
congruential stream keeps the files reproducible.  The parameter files are
written by hand beside the data.
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))


class Lcg:
    def __init__(self, seed):
        self.s = seed

    def uniform(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return ((self.s >> 11) + 0.5) / float(1 << 53)

    def below(self, n):
        return int(self.uniform() * n)

    def normal(self):
        u, v = self.uniform(), self.uniform()
        return math.sqrt(-2 * math.log(u)) * math.cos(2 * math.pi * v)


def write(case, name, lines):
    d = os.path.join(HERE, case)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def breeding_values(ped, var, r):
    """Additive genetic values of the animals of ped (parents before
    offspring; unknown parents 0), variance var, no inbreeding assumed in
    the Mendelian sampling term beyond the parents' count."""
    a = {}
    for i in sorted(ped):
        s, d = ped[i][0], ped[i][1]
        known = (s > 0) + (d > 0)
        mean = 0.5 * (a.get(s, 0.0) + a.get(d, 0.0))
        a[i] = mean + math.sqrt(var * (1 - 0.25 * known)) * r.normal()
    return a


def animal_pedigree(r, nsire=8, ndam=40, nyoung=160, first=1):
    """Sires first..first+nsire-1, dams after them (base animals), then
    nyoung offspring of random matings.  Returns {animal: (sire, dam)}."""
    ped = {}
    sires = list(range(first, first + nsire))
    dams = list(range(first + nsire, first + nsire + ndam))
    for i in sires + dams:
        ped[i] = (0, 0)
    nxt = first + nsire + ndam
    for _ in range(nyoung):
        ped[nxt] = (sires[r.below(nsire)], dams[r.below(ndam)])
        nxt += 1
    return ped


def animal_case(r):
    """Univariate animal model: weight of 150 young animals in 6 herds, two
    sexes; the dams 41..48 have no pedigree line of their own and animals
    201..205 have records but no pedigree line."""
    ped = animal_pedigree(r, nyoung=150)
    bv = breeding_values(ped, 30.0, r)
    young = [i for i in sorted(ped) if ped[i][0] > 0]
    herd_eff = [0, 5.0, -3.0, 2.0, 0.0, -6.0, 4.0]
    data = []
    for i in young + list(range(201, 206)):
        herd = 1 + r.below(6)
        sex = 1 + r.below(2)
        g = bv.get(i, math.sqrt(30.0) * r.normal())
        y = 250 + herd_eff[herd] + (8.0 if sex == 1 else 0.0) + g + math.sqrt(50.0) * r.normal()
        data.append("%4d %2d %2d %8.1f" % (i, herd, sex, y))
    pedlines = ["%4d %4d %4d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped) if not 41 <= i <= 48]
    return pedlines, data


def repeat_case(r):
    """Repeated records: 90 cows with one to four lactations, herd-year
    fixed, animal and permanent environment random."""
    ped = animal_pedigree(r, nsire=6, ndam=30, nyoung=90)
    bv = breeding_values(ped, 4.0, r)
    cows = [i for i in sorted(ped) if ped[i][0] > 0]
    data = []
    for i in cows:
        pe = math.sqrt(2.0) * r.normal()
        for lact in range(1 + r.below(4)):
            hy = 1 + (i + lact) % 5
            y = 30 + hy * 0.8 + bv[i] + pe + math.sqrt(6.0) * r.normal()
            data.append("%4d %4d %2d %7.2f" % (i, i, hy, y))
    return ["%4d %4d %4d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)], data


def bivariate_case(r):
    """Two traits on one line, fat missing (-9) on about a third of the
    records; genetic correlation 0.5, residual correlation 0.3."""
    ped = animal_pedigree(r, nsire=8, ndam=40, nyoung=150)
    g1 = breeding_values(ped, 1.0, r)
    g2u = breeding_values(ped, 1.0, r)
    animals = [i for i in sorted(ped) if ped[i][0] > 0]
    data = []
    for i in animals:
        herd = 1 + r.below(5)
        a1 = math.sqrt(20.0) * g1[i]
        a2 = math.sqrt(4.0) * (0.5 * g1[i] + math.sqrt(0.75) * g2u[i])
        e1, e2u = r.normal(), r.normal()
        y1 = 100 + 2 * herd + a1 + math.sqrt(30.0) * e1
        y2 = 20 - herd * 0.5 + a2 + math.sqrt(6.0) * (0.3 * e1 + math.sqrt(0.91) * e2u)
        fat = "%6.2f" % y2 if r.below(3) else "    -9"
        data.append("%4d %2d %7.2f %s" % (i, herd, y1, fat))
    return ["%4d %4d %4d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)], data


def maternal_case(r):
    """Weaning weight: direct and maternal genetic effects (correlated) and
    a maternal permanent environment; three generations so that dams have
    records and pedigrees of their own."""
    ped = {}
    for i in range(1, 31):  # base: sires 1..6, dams 7..30
        ped[i] = (0, 0)
    nxt = 31
    gen1 = []
    for _ in range(90):
        ped[nxt] = (1 + r.below(6), 7 + r.below(24))
        gen1.append(nxt)
        nxt += 1
    dams2 = gen1[::2]
    sires2 = [1 + r.below(6) for _ in range(4)]
    gen2 = []
    for _ in range(130):
        ped[nxt] = (sires2[r.below(4)] if r.below(2) else gen1[1 + 2 * r.below(len(gen1) // 2 - 1)],
                    dams2[r.below(len(dams2))])
        gen2.append(nxt)
        nxt += 1
    d = breeding_values(ped, 1.0, r)
    m = breeding_values(ped, 1.0, r)
    mpe = {}
    data = []
    for i in gen1 + gen2:
        dam = ped[i][1]
        mpe.setdefault(dam, math.sqrt(2.0) * r.normal())
        herd = 1 + r.below(3)
        ad = math.sqrt(9.0) * d[i]
        am = math.sqrt(4.0) * (-0.3 * d[dam] + math.sqrt(0.91) * m[dam])
        y = 200 + 3 * herd + ad + am + mpe[dam] + math.sqrt(12.0) * r.normal()
        data.append("%4d %4d %4d %2d %7.2f" % (i, dam, dam, herd, y))
    return ["%4d %4d %4d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)], data


def sire_case(r):
    """Sire model: 24 sires with their sires and maternal grandsires, 15
    daughters each over four herds."""
    ped = {}
    for i in range(1, 9):
        ped[i] = (0, 0)  # base bulls
    for i in range(9, 33):
        s = 1 + r.below(8)
        mgs = 1 + r.below(8)
        while mgs == s:
            mgs = 1 + r.below(8)
        ped[i] = (s, mgs)
    # sire values: 1/2 the sire's and 1/4 the maternal grandsire's
    sv = {}
    for i in sorted(ped):
        s, g = ped[i]
        var = 1.0 - (0.25 if s else 0) - (1.0 / 16 if g else 0)
        sv[i] = 0.5 * sv.get(s, 0) + 0.25 * sv.get(g, 0) + math.sqrt(var) * r.normal()
    data = []
    for i in range(9, 33):
        for _ in range(15):
            herd = 1 + r.below(4)
            y = 70 + 1.5 * herd + math.sqrt(2.5) * sv[i] + math.sqrt(40.0) * r.normal()
            data.append("%3d %2d %6.2f" % (i, herd, y))
    return ["%3d %3d %3d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)], data


def sire_mgs_case(r):
    """Sire - maternal grandsire model: 32 bulls with their sires and
    maternal grandsires (8 base bulls), 20 daughters each of bulls 9..32,
    each daughter's maternal grandsire one of bulls 1..20 other than her
    sire.  A bull's pair of values (as sire, as maternal grandsire) has
    covariance matrix [[4, 1], [1, 2]] and is 1/2 his sire's and 1/4 his
    maternal grandsire's plus sampling."""
    ped = {}
    for i in range(1, 9):
        ped[i] = (0, 0)  # base bulls
    for i in range(9, 33):
        s = 1 + r.below(8)
        mgs = 1 + r.below(8)
        while mgs == s:
            mgs = 1 + r.below(8)
        ped[i] = (s, mgs)
    c = cholesky([[4.0, 1.0], [1.0, 2.0]])
    v = {}
    for i in sorted(ped):
        s, g = ped[i]
        f = math.sqrt(1.0 - (0.25 if s else 0) - (1.0 / 16 if g else 0))
        z = [r.normal(), r.normal()]
        v[i] = [0.5 * v.get(s, [0, 0])[k] + 0.25 * v.get(g, [0, 0])[k] + f * sum(c[k][l] * z[l] for l in range(k + 1))
                for k in range(2)]
    data = []
    for i in range(9, 33):
        for _ in range(20):
            g = 1 + r.below(20)
            while g == i:
                g = 1 + r.below(20)
            herd = 1 + r.below(4)
            y = 70 + 1.5 * herd + v[i][0] + v[g][1] + math.sqrt(36.0) * r.normal()
            data.append("%3d %3d %2d %6.2f" % (i, g, herd, y))
    return ["%3d %3d %3d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)], data


def rr_case(r, nyoung=70, ev=lambda t: 10.0 if t <= 180 else 25.0):
    """Random regression: nyoung animals weighed four times at ages
    60..300 days (five ages); sex fixed, a quadratic regression on age;
    animal and permanent environment on linear Legendre polynomials of age;
    residual variance ev(age), by default in two age classes."""
    ped = animal_pedigree(r, nsire=6, ndam=24, nyoung=nyoung)
    ages = [60, 120, 180, 240, 300]
    g0 = breeding_values(ped, 40.0, r)
    g1 = breeding_values(ped, 8.0, r)
    data = []
    for i in [j for j in sorted(ped) if ped[j][0] > 0]:
        sex = 1 + r.below(2)
        p0, p1 = math.sqrt(20.0) * r.normal(), math.sqrt(4.0) * r.normal()
        first = r.below(2)
        for t in ages[first:first + 4]:
            y = 40 + 0.5 * t - 0.0006 * t * t + (6 if sex == 1 else 0)
            y += leg2(0, t) * (g0[i] + p0) + leg2(1, t) * (g1[i] + p1) + math.sqrt(ev(t)) * r.normal()
            data.append("%4d %4d %d %3d %7.2f" % (i, i, sex, t, y))
    return ["%4d %4d %4d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)], data


def leg2(k, t):
    """Normalised Legendre polynomial of order k (0 or 1) of an age 60..300."""
    x = -1 + 2 * (t - 60) / 240.0
    return math.sqrt(0.5) if k == 0 else math.sqrt(1.5) * x


def gengroups_pedigree(r):
    """Three genetic groups of base animals: sires 1..9 and dams 10..45,
    a third of each to every group; 60 offspring of random matings
    (46..105), then 60 of the first six sons and the daughters of that
    generation (106..165).  Returns {animal: (sire, dam)} and the group
    shares of every animal in thousandths."""
    ped, share = {}, {}
    for i in range(1, 46):
        ped[i] = (0, 0)
        g = (i - 1) // 3 if i <= 9 else (i - 10) // 12
        share[i] = [1000 if k == g else 0 for k in range(3)]
    for i in range(46, 106):
        ped[i] = (1 + r.below(9), 10 + r.below(36))
    for i in range(106, 166):
        ped[i] = (46 + r.below(6), 52 + r.below(54))
    for i in range(46, 166):
        s, d = ped[i]
        share[i] = [(a + b) // 2 for a, b in zip(share[s], share[d])]
    return ped, share


def gengroups_case(r):
    """Genetic groups of means -10, 0 and 12 (on the breeding values):
    weight of the 120 animals 46..165, sex fixed, animal (variance 30) and
    the groups through the shares of each animal, residual variance 50."""
    ped, share = gengroups_pedigree(r)
    bv = breeding_values(ped, 30.0, r)
    means = [-10.0, 0.0, 12.0]
    data = []
    for i in range(46, 166):
        sex = 1 + r.below(2)
        q = sum(share[i][k] * means[k] for k in range(3)) / 1000.0
        y = 250 + (8.0 if sex == 1 else 0.0) + q + bv[i] + math.sqrt(50.0) * r.normal()
        data.append("%4d %d %8.1f" % (i, sex, y))
    pedlines = ["%4d %4d %4d %5d %5d %5d" % ((i,) + ped[i] + tuple(share[i])) for i in sorted(ped)]
    return pedlines, data


def gengroups_maternal_case(r):
    """The pedigree of gengroups_case with direct and maternal genetic
    effects: the 60 animals 106..165 have records, their dams 52..105
    records, pedigrees and groups of their own."""
    ped, share = gengroups_pedigree(r)
    d = breeding_values(ped, 1.0, r)
    m = breeding_values(ped, 1.0, r)
    means = [-4.0, 0.0, 5.0]
    data = []
    for i in range(106, 166):
        dam = ped[i][1]
        sex = 1 + r.below(2)
        q = sum(share[i][k] * means[k] for k in range(3)) / 1000.0
        y = 40 + (3.0 if sex == 1 else 0.0) + q + 3.0 * d[i] + 2.0 * m[dam] + math.sqrt(12.0) * r.normal()
        data.append("%4d %4d %d %7.2f" % (i, dam, sex, y))
    pedlines = ["%4d %4d %4d %5d %5d %5d" % ((i,) + ped[i] + tuple(share[i])) for i in sorted(ped)]
    return pedlines, data



def usr_basis():
    """The user basis of the manual_rr_usr case: 1 and (age - 60)/240 at
    each age, the age as a last column."""
    return ["%14.6f%14.6f%10d" % (1.0, (t - 60) / 240.0, t) for t in (60, 120, 180, 240, 300)]


def cholesky(m):
    """Lower Cholesky factor of a small positive definite matrix (lists)."""
    n = len(m)
    c = [[0.0] * n for _ in range(n)]
    for j in range(n):
        for i in range(j, n):
            s = m[i][j] - sum(c[i][k] * c[j][k] for k in range(j))
            c[i][j] = math.sqrt(s) if i == j else s / c[j][j]
    return c


def correlated_values(ped, cov, r):
    """Vectors of additive genetic values with covariance matrix cov."""
    c = cholesky(cov)
    n = len(cov)
    a = {}
    for i in sorted(ped):
        s, d = ped[i]
        known = (s > 0) + (d > 0)
        z = [r.normal() for _ in range(n)]
        f = math.sqrt(1 - 0.25 * known)
        a[i] = [0.5 * (a.get(s, [0.0] * n)[k] + a.get(d, [0.0] * n)[k]) + f * sum(c[k][l] * z[l] for l in range(k + 1))
                for k in range(n)]
    return a


def mrr_case(r):
    """Two traits under random regression: weight and heart girth of 70
    animals, both measured at each of four of the ages 60..300; per trait
    sex and a quadratic regression on age fixed; the animal's genetic
    effect on Legendre polynomials of order 2 of both traits (4 x 4
    covariance matrix, trait by trait), its permanent environment as an
    intercept per trait; the residuals of the two traits measured on one
    day correlated."""
    ped = animal_pedigree(r, nsire=6, ndam=24, nyoung=70)
    ages = [60, 120, 180, 240, 300]
    g = correlated_values(ped, [[40.0, 5.0, 12.0, 2.0], [5.0, 8.0, 2.0, 1.5],
                                [12.0, 2.0, 10.0, 1.0], [2.0, 1.5, 1.0, 3.0]], r)
    cp, ce = cholesky([[20.0, 5.0], [5.0, 6.0]]), cholesky([[10.0, 2.0], [2.0, 4.0]])
    data = []
    for i in [j for j in sorted(ped) if ped[j][0] > 0]:
        sex = 1 + r.below(2)
        z = [r.normal(), r.normal()]
        pe = [cp[0][0] * z[0], cp[1][0] * z[0] + cp[1][1] * z[1]]
        first = r.below(2)
        rows = {1: [], 2: []}
        for t in ages[first:first + 4]:
            z = [r.normal(), r.normal()]
            e = [ce[0][0] * z[0], ce[1][0] * z[0] + ce[1][1] * z[1]]
            w = 40 + 0.5 * t - 0.0006 * t * t + (6 if sex == 1 else 0)
            w += leg2(0, t) * g[i][0] + leg2(1, t) * g[i][1] + pe[0] + e[0]
            h = 60 + 0.12 * t + (2 if sex == 1 else 0)
            h += leg2(0, t) * g[i][2] + leg2(1, t) * g[i][3] + pe[1] + e[1]
            rows[1].append("1 %4d %4d %d %3d %7.2f" % (i, i, sex, t, w))
            rows[2].append("2 %4d %4d %d %3d %7.2f" % (i, i, sex, t, h))
        data += rows[1] + rows[2]
    return ["%4d %4d %4d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)], data


def rptcov_case(r):
    """Yield and fat of 20 cows (11 to 30) on one to three test days, one
    line a test day, a value missing (-9) on some lines; a permanent
    environment of the cow and residuals correlated within a line.  Cow
    17 has the three lines that section 9.16 explains."""
    data = []
    for cow in range(11, 31):
        sex = 1 + r.below(2)
        if cow == 17:
            data += ["17  17  1   20.1    5.3", "17  17  1     -9    5.9", "17  17  1   21.4    6.2"]
            continue
        pe1, pe2 = 1.5 * r.normal(), 0.5 * r.normal()
        for _ in range((1, 2, 2, 3, 3)[r.below(5)]):
            e = 2 * r.normal()
            y1 = 20 + sex + pe1 + e
            y2 = 6 + 0.3 * sex + pe2 + 0.3 * e + 0.5 * r.normal()
            u = r.uniform()
            s1 = "   -9" if u < 0.15 else "%5.1f" % y1
            s2 = "   -9" if 0.15 <= u < 0.3 else "%5.1f" % y2
            data.append("%d  %d  %d  %s  %s" % (cow, cow, sex, s1, s2))
    return data


def main():
    ped, dat = animal_case(Lcg(11))
    for case in ("manual_animal", "manual_blup", "manual_continue", "data_split_records"):
        write(case, "weights.ped", ped)
    for case in ("manual_animal", "manual_blup", "manual_continue"):
        write(case, "weights.dat", dat)
    # line 57 one value short: its record would take the first value of
    # line 58 and lose the rest
    short = list(dat)
    short[56] = " ".join(short[56].split()[:3])
    write("data_short_line", "weights.dat", short)
    write("data_short_line", "weights.ped", ped)
    # every record over two lines, on purpose: the same records
    split = []
    for line in dat:
        v = line.split()
        split += [" ".join(v[:2]), "   " + " ".join(v[2:])]
    write("data_split_records", "weights.dat", split)
    ped, dat = repeat_case(Lcg(23))
    write("manual_repeat", "milk.ped", ped)
    write("manual_repeat", "milk.dat", dat)
    ped, dat = bivariate_case(Lcg(37))
    write("manual_bivariate", "growth.ped", ped)
    write("manual_bivariate", "growth.dat", dat)
    ped, dat = maternal_case(Lcg(41))
    write("manual_maternal", "wean.ped", ped)
    write("manual_maternal", "wean.dat", dat)
    ped, dat = sire_case(Lcg(53))
    write("manual_sire", "bulls.ped", ped)
    write("manual_sire", "daughters.dat", dat)
    ped, dat = rr_case(Lcg(67))
    write("manual_rr", "growth.ped", ped)
    write("manual_rr", "weighings.dat", dat)
    ped, dat = gengroups_case(Lcg(71))
    write("manual_gengroups", "groups.ped", ped)
    write("manual_gengroups", "groups.dat", dat)
    ped, dat = gengroups_maternal_case(Lcg(73))
    write("gengroups_maternal", "wean.ped", ped)
    write("gengroups_maternal", "wean.dat", dat)
    # residual classes given value by value: 25 at the youngest and the
    # oldest age, 8 between
    ped, dat = rr_case(Lcg(79), 80, lambda t: 25.0 if t in (60, 300) else 8.0)
    write("manual_rr_ind", "growth.ped", ped)
    write("manual_rr_ind", "weighings.dat", dat)
    ped, dat = rr_case(Lcg(67))
    write("manual_rr_usr", "growth.ped", ped)
    write("manual_rr_usr", "weighings.dat", dat)
    write("manual_rr_usr", "age_USR2.baf", usr_basis())
    ped, dat = mrr_case(Lcg(89))
    write("manual_mrr", "growth.ped", ped)
    write("manual_mrr", "measures.dat", dat)
    write("manual_rptcov", "cows.dat", rptcov_case(Lcg(97)))
    ped, dat = sire_mgs_case(Lcg(101))
    write("manual_sire_mgs", "bulls.ped", ped)
    write("manual_sire_mgs", "granddaughters.dat", dat)


if __name__ == "__main__":
    main()

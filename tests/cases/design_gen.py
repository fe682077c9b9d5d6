#!/usr/bin/env python3
"""Writes the files of the design_* cases (run once; the files are kept).

Small simulated data sets for the univariate model variants checked against
dense REML in tests/e2e/design_reml_test.cpp.  No numpy: a fixed linear
congruential stream keeps the files reproducible.
"""
import math
import os

from manual_gen import Lcg  # the one fixed stream of the generators

HERE = os.path.dirname(os.path.abspath(__file__))


def write(case, name, lines):
    d = os.path.join(HERE, case)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def animal_pedigree(r):
    """Animals 1..120 with sex (1 male, 2 female): 10 base sires, 20 base
    dams; generation 1 (31..70) from the base; generation 2 (71..120) from
    full-sib and parent-offspring matings among earlier animals."""
    ped = {}
    for i in range(1, 11):
        ped[i] = (0, 0, 1)
    for i in range(11, 31):
        ped[i] = (0, 0, 2)
    for i in range(31, 71, 2):  # families of a brother and a sister
        s, d = 1 + r.below(10), 11 + r.below(20)
        ped[i] = (s, d, 1)
        ped[i + 1] = (s, d, 2)
    males1 = [i for i in range(31, 71) if ped[i][2] == 1]
    fem1 = [i for i in range(31, 71) if ped[i][2] == 2]
    for i in range(71, 121):
        kind = i % 3
        if kind == 0:  # full sibs: a female with a brother of both parents
            while True:
                d = fem1[r.below(len(fem1))]
                bros = [m for m in males1 if ped[m][:2] == ped[d][:2]]
                if bros:
                    s = bros[r.below(len(bros))]
                    break
        elif kind == 1:  # sire on his own daughter
            d = fem1[r.below(len(fem1))]
            s = ped[d][0]
        else:
            s, d = males1[r.below(len(males1))], fem1[r.below(len(fem1))]
        ped[i] = (s, d, 1 + (i % 2))
    return ped


def genetic_values(ped, var, r, xlinked=False):
    """Values with (X-linked when asked) relationship covariance times var."""
    u, dx = {}, {}
    for i in sorted(ped):
        s, d, sex = ped[i][0], ped[i][1], ped[i][2] if len(ped[i]) > 2 else 1
        if xlinked:
            female = sex == 2
            m = (u[s] if s and female else 0.0) + (0.5 * u[d] if d else 0.0)
            fd = dx[d] - 1 if d else 0.0
            if not d:
                dd = 0.5 if s else (1.0 if female else 0.5)
            elif not female or s:
                dd = 0.25 * (1 - fd)
            else:
                dd = 0.25 * (3 - fd)
            # diagonal of the X-linked matrix, for the dam's inbreeding
            dx[i] = 1.0 if female else 0.5  # inbreeding left aside: values only simulate data
        else:
            m = 0.5 * ((u[s] if s else 0.0) + (u[d] if d else 0.0))
            dd = 0.5 if (s and d) else (0.75 if (s or d) else 1.0)
        u[i] = m + math.sqrt(dd * var) * r.normal()
    return u


def design_sire():
    r = Lcg(11)
    lines = []
    for i in range(1, 26):
        s = g = 0
        if i > 3:
            if r.uniform() < 0.8:
                s = 1 + r.below(i - 1)
            if r.uniform() < 0.7:
                g = 1 + r.below(i - 1)
            if g == s:
                g = 0
        lines.append(f"{i} {s} {g}")
    write("design_sire", "p.ped", lines)
    sv = [0.0] + [1.5 * r.normal() for _ in range(25)]
    data = []
    for k in range(160):
        sire = 4 + r.below(22)
        herd = 1 + r.below(4)
        y = 50 + 2 * herd + sv[sire] + 3 * r.normal()
        data.append(f"{sire} {herd} {y:.2f}")
    write("design_sire", "d.dat", data)
    write("design_sire", "run.par", [
        "# Sire model: sires with their sires and maternal grandsires",
        "ANALYSIS UNI", "DATA d.dat", "  sire 30", "  herd 4", "  y", "END",
        "PEDIGREE p.ped SIRE", "MODEL", "  FIX herd", "  RAN sire NRM", "  TRAIT y", "END",
        "VARIANCE sire 1", "  1.0", "VARIANCE residual 1", "  8.0"])


def design_sire_mgd():
    """Maternal grand-dams for the SIRE+MGD variant of design_sire."""
    d = os.path.join(HERE, "design_sire")
    out = []
    for row in open(os.path.join(d, "p.ped")):
        i, s, g = (int(v) for v in row.split())
        h = 0 if i <= 3 or i % 3 == 0 else 1 + (i * 7) % (i - 1)
        if h in (s, g):
            h = 0
        out.append(f"{i} {s} {g} {h}")
    write("design_sire", "pmgd.ped", out)
    par = open(os.path.join(d, "run.par")).read().rstrip("\n")
    par = par.replace("PEDIGREE p.ped SIRE", "PEDIGREE pmgd.ped SIRE+MGD").replace(
        "# Sire model: sires with their sires and maternal grandsires", "# Sire model with maternal grand-dams")
    write("design_sire", "mgd.par", par.split("\n"))


def design_inbred():
    r = Lcg(23)
    ped = animal_pedigree(r)
    write("design_inbred", "p.ped", [f"{i} {ped[i][0]} {ped[i][1]}" for i in sorted(ped)])
    a = genetic_values(ped, 4.0, r)
    data = []
    for i in range(21, 121):
        herd = 1 + r.below(3)
        y = 20 + herd + 0.5 * ped[i][2] + a[i] + 1.5 * r.normal()
        data.append(f"{i} {herd} {ped[i][2]} {y:.2f}")
    write("design_inbred", "d.dat", data)
    write("design_inbred", "run.par", [
        "# Animal model with full-sib and parent-offspring matings",
        "ANALYSIS UNI", "DATA d.dat", "  animal", "  herd 3", "  sex 2", "  y", "END",
        "PEDIGREE p.ped", "MODEL", "  FIX herd", "  FIX sex", "  RAN animal NRM", "  TRAIT y", "END",
        "VARIANCE animal 1", "  2.0", "VARIANCE residual 1", "  3.0"])


def design_inbred_ids():
    """design_inbred under other identities: ascending five-digit numbers
    with gaps, pedigree and data lines shuffled."""
    import random
    rnd = random.Random(5)
    src, dst = os.path.join(HERE, "design_inbred"), "design_inbred_ids"
    ped = [l.split() for l in open(os.path.join(src, "p.ped"))]
    ids = sorted(rnd.sample(range(10000, 99999), len(ped)))
    m = {str(i + 1): str(ids[i]) for i in range(len(ped))}
    m["0"] = "0"
    lines = [f"{m[a]} {m[s]} {m[d]}" for a, s, d in ped]
    rnd.shuffle(lines)
    write(dst, "p.ped", lines)
    dat = [l.split() for l in open(os.path.join(src, "d.dat"))]
    rnd.shuffle(dat)
    write(dst, "d.dat", [" ".join([m[r[0]]] + r[1:]) for r in dat])
    par = open(os.path.join(src, "run.par")).read().rstrip("\n").replace(
        "# Animal model with full-sib and parent-offspring matings",
        "# The inbred animal model under other identities: five-digit numbers\n"
        "# with gaps, pedigree and data lines shuffled")
    write(dst, "run.par", par.split("\n"))


def design_maternal():
    """Direct and maternal genetic effects, correlated, and a maternal
    permanent environment; a few records carry the missing-value code.
    15 base sires, 40 base dams with 110 offspring, and 60 grand-offspring
    out of the daughters; records on both generations of offspring."""
    r = Lcg(79)
    ped = {}
    for i in range(1, 16):
        ped[i] = (0, 0, 1)
    for i in range(16, 56):
        ped[i] = (0, 0, 2)
    for i in range(56, 166):
        ped[i] = (1 + r.below(15), 16 + r.below(40), 1 + (i % 2))
    fem = [i for i in range(56, 166) if ped[i][2] == 2][:30]
    males = [i for i in range(56, 166) if ped[i][2] == 1]
    for i in range(166, 226):
        ped[i] = (males[r.below(len(males))], fem[r.below(len(fem))], 1 + (i % 2))
    write("design_maternal", "p.ped", [f"{i} {ped[i][0]} {ped[i][1]}" for i in sorted(ped)])
    u1, u2 = genetic_values(ped, 1.0, r), genetic_values(ped, 1.0, r)
    pe = {d: math.sqrt(0.6) * r.normal() for d in ped}
    data = []
    for i in range(56, 226):
        dam = ped[i][1]
        herd = 1 + r.below(3)
        a = math.sqrt(3.0) * u1[i]
        m = math.sqrt(1.5) * (-0.17 * u1[dam] + math.sqrt(1 - 0.17 ** 2) * u2[dam])
        y = 30 + herd + a + m + pe[dam] + math.sqrt(2.5) * r.normal()
        data.append(f"{i} {dam} {dam} {herd} {y:.2f}" if i % 17 else f"{i} {dam} {dam} {herd} -99")
    write("design_maternal", "d.dat", data)
    write("design_maternal", "run.par", [
        "# Direct and maternal genetic effects with their covariance, maternal",
        "# permanent environment; records with -99 are missing",
        "ANALYSIS UNI", "DATA d.dat", "  animal", "  dam", "  mpe 300", "  herd 3", "  y", "END",
        "PEDIGREE p.ped", "MODEL", "  FIX herd", "  RAN animal NRM", "  RAN dam NRM", "  RAN mpe",
        "  TRAIT y -99", "END",
        "VARIANCE animal+dam 2", "  3.0 -0.5", "  1.5", "VARIANCE mpe 1", "  0.6",
        "VARIANCE residual 1", "  2.5"])


def design_foster():
    """design_maternal's model with embryo transfer, on more calves per dam:
    20 base sires, 60 base dams with 200 offspring, and 160 grand-offspring
    out of 60 of the daughters; records on both generations of offspring.
    Ten foster (recipient) dams 441 to 450, with both parents in the
    pedigree and no record or calf of their own, carry every fourth
    grand-offspring in the dam and mpe columns.  Animals 451 to 465 (five
    base animals and ten offspring of them and of the grand-offspring) have
    no link to the data, so the pedigree is reduced."""
    r = Lcg(131)
    ped = {}
    for i in range(1, 21):
        ped[i] = (0, 0, 1)
    for i in range(21, 81):
        ped[i] = (0, 0, 2)
    for i in range(81, 281):
        ped[i] = (1 + r.below(20), 21 + r.below(60), 1 + (i % 2))
    fem = [i for i in range(81, 281) if ped[i][2] == 2][:60]
    males = [i for i in range(81, 281) if ped[i][2] == 1]
    for i in range(281, 441):
        ped[i] = (males[r.below(len(males))], fem[r.below(len(fem))], 1 + (i % 2))
    for i in range(441, 451):
        ped[i] = (males[r.below(len(males))], 21 + r.below(60), 2)
    for i in range(451, 456):
        ped[i] = (0, 0, 2)
    for i in range(456, 466):
        ped[i] = (282 + 2 * r.below(80), 451 + r.below(5), 1 + (i % 2))
    write("design_foster", "p.ped", [f"{i} {ped[i][0]} {ped[i][1]}" for i in sorted(ped)])
    u1, u2 = genetic_values(ped, 1.0, r), genetic_values(ped, 1.0, r)
    pe = {d: math.sqrt(1.2) * r.normal() for d in ped}
    data = []
    for i in range(81, 441):
        dam = ped[i][1]
        if i >= 281 and (i - 281) % 4 == 0:
            dam = 441 + ((i - 281) // 4) % 10
        herd = 1 + r.below(3)
        a = math.sqrt(3.0) * u1[i]
        m = math.sqrt(2.0) * (-0.17 * u1[dam] + math.sqrt(1 - 0.17 ** 2) * u2[dam])
        y = 30 + herd + a + m + pe[dam] + math.sqrt(2.5) * r.normal()
        data.append(f"{i} {dam} {dam} {herd} {y:.2f}")
    write("design_foster", "d.dat", data)
    write("design_foster", "run.par", [
        "# Direct and maternal genetic effects with their covariance, maternal",
        "# permanent environment; foster dams with a pedigree line and no record",
        "ANALYSIS UNI", "DATA d.dat", "  animal", "  dam", "  mpe 500", "  herd 3", "  y", "END",
        "PEDIGREE p.ped", "MODEL", "  FIX herd", "  RAN animal NRM", "  RAN dam NRM", "  RAN mpe",
        "  TRAIT y", "END",
        "VARIANCE animal+dam 2", "  3.0 -0.5", "  1.5", "VARIANCE mpe 1", "  0.6",
        "VARIANCE residual 1", "  2.5"])


def design_repeat():
    """Repeated records: one to three per animal, standing together, with
    the animal's genetic and permanent environmental effects."""
    r = Lcg(89)
    ped = animal_pedigree(r)
    write("design_repeat", "p.ped", [f"{i} {ped[i][0]} {ped[i][1]}" for i in sorted(ped)])
    a = genetic_values(ped, 2.0, r)
    data = []
    for i in range(41, 121):
        pe = r.normal()
        for k in range(1 + r.below(3)):
            herd = 1 + r.below(3)
            age = 20 + r.below(30)
            y = 8 + herd + 0.1 * (age - 35) + a[i] + pe + 1.2 * r.normal()
            data.append(f"{i} {i} {herd} {age} {y:.2f}")
    write("design_repeat", "d.dat", data)
    write("design_repeat", "run.par", [
        "# Repeated records with genetic and permanent environmental effects",
        "ANALYSIS UNI", "DATA d.dat", "  animal", "  pe 200", "  herd 3", "  age", "  y", "END",
        "PEDIGREE p.ped", "MODEL", "  FIX herd", "  COV age(1)", "  RAN animal NRM", "  RAN pe",
        "  TRAIT y", "END",
        "VARIANCE animal 1", "  2.0", "VARIANCE pe 1", "  1.0", "VARIANCE residual 1", "  1.5"])


def design_covzer():
    """design_repeat with extra records whose age is 0, left out by
    "COVZER age(1) IGN": the analysis is that of design_repeat.  Some stand
    with an animal's records, others are the only records of an animal."""
    src = os.path.join(HERE, "design_repeat")
    out = [f"{i} {i} {1 + i % 3} 0 {50.0 + i:.2f}" for i in range(25, 41, 3)]
    for k, line in enumerate(open(os.path.join(src, "d.dat"))):
        f = line.split()
        out.append(line.rstrip("\n"))
        if k % 9 == 4:
            out.append(f"{f[0]} {f[1]} {1 + k % 3} 0 {99.0 + k:.2f}")
    write("design_covzer", "d.dat", out)
    with open(os.path.join(src, "p.ped")) as f:
        write("design_covzer", "p.ped", f.read().rstrip("\n").split("\n"))
    par = open(os.path.join(src, "run.par")).read().rstrip("\n").split("\n")
    par[0] = "# design_repeat with extra records of age 0, which are left out"
    write("design_covzer", "run.par", par + ["SPECIAL", "  COVZER age(1) IGN", "END"])


def design_bspline():
    """design_repeat's records with age fitted as a cubic B-spline."""
    src = os.path.join(HERE, "design_repeat")
    for f in ("p.ped", "d.dat"):
        with open(os.path.join(src, f)) as fh:
            write("design_bspline", f, fh.read().rstrip("\n").split("\n"))
    par = open(os.path.join(src, "run.par")).read().rstrip("\n").split("\n")
    par[0] = "# Repeated records, age fitted as a cubic B-spline"
    write("design_bspline", "run.par", [l.replace("COV age(1)", "COV age(4,BSPC)") for l in par])


def design_xlinked():
    r = Lcg(37)
    ped = animal_pedigree(r)
    write("design_xlinked", "p.ped", [f"{i} {ped[i][0]} {ped[i][1]} {ped[i][2]}" for i in sorted(ped)])
    a = genetic_values(ped, 3.0, r)
    x = genetic_values(ped, 3.0, r, xlinked=True)
    data = []
    for i in range(21, 121):
        y = 20 + 0.5 * ped[i][2] + a[i] + x[i] + 1.2 * r.normal()
        data.append(f"{i} {i} {ped[i][2]} {y:.2f}")
    write("design_xlinked", "d.dat", data)
    write("design_xlinked", "run.par", [
        "# Autosomal and X-linked genetic effects of the same animals",
        "ANALYSIS UNI", "DATA d.dat", "  animal", "  xanim", "  sex 2", "  y", "END",
        "PEDIGREE p.ped +SEX", "MODEL", "  FIX sex", "  RAN animal NRM", "  RAN xanim SEX", "  TRAIT y", "END",
        "VARIANCE animal 1", "  1.5", "VARIANCE xanim 1", "  0.8", "VARIANCE residual 1", "  3.0"])


def cholesky_logdet(a):
    n = len(a)
    l = [[0.0] * n for _ in range(n)]
    ld = 0.0
    for j in range(n):
        s = a[j][j] - sum(l[j][k] ** 2 for k in range(j))
        l[j][j] = math.sqrt(s)
        ld += 2 * math.log(l[j][j])
        for i in range(j + 1, n):
            l[i][j] = (a[i][j] - sum(l[i][k] * l[j][k] for k in range(j))) / l[j][j]
    return ld


def design_xlinked_dosage():
    d = os.path.join(HERE, "design_xlinked")
    par = open(os.path.join(d, "run.par")).read().rstrip("\n")
    par = par.replace("PEDIGREE p.ped +SEX", "PEDIGREE p.ped +SEX2.0").replace(
        "# Autosomal and X-linked genetic effects of the same animals",
        "# X-linked effect with dosage compensation of the males (factor 2)")
    write("design_xlinked", "dosage.par", par.split("\n"))


def design_gin():
    r = Lcg(41)
    n = 120
    g = [[0.0] * n for _ in range(n)]
    elems = []
    for i in range(1, n + 1):
        g[i - 1][i - 1] = 2.0 + 0.25 * (i % 3)
        if i > 1:
            g[i - 1][i - 2] = g[i - 2][i - 1] = -0.6
        if i > 5:
            g[i - 1][i - 6] = g[i - 6][i - 1] = -0.3
    for i in range(1, n + 1):
        for j in range(1, i + 1):
            if g[i - 1][j - 1] != 0.0:
                elems.append(f"{j} {i} {g[i - 1][j - 1]}")
    write("design_gin", "animal.gin", [repr(cholesky_logdet(g))] + elems)
    codes = {lev: 200 + 3 * lev + lev % 2 for lev in range(1, n + 1)}  # ascending, with gaps
    write("design_gin", "animal.codes", [f"{lev} {codes[lev]}" for lev in range(1, n + 1)])
    # values with covariance G = L^-T L^-1 from the Cholesky factor of the inverse
    ll = [[0.0] * n for _ in range(n)]
    for j in range(n):
        ll[j][j] = math.sqrt(g[j][j] - sum(ll[j][k] ** 2 for k in range(j)))
        for i in range(j + 1, n):
            ll[i][j] = (g[i][j] - sum(ll[i][k] * ll[j][k] for k in range(j))) / ll[j][j]
    z = [3.0 * r.normal() for _ in range(n)]
    u = [0.0] * n
    for i in reversed(range(n)):
        u[i] = (z[i] - sum(ll[k][i] * u[k] for k in range(i + 1, n))) / ll[i][i]
    data = []
    for lev in [l for l in range(1, n + 1) if l % 12 != 5]:  # ten levels have no records
        sex = 1 + r.below(2)
        y = 5 + sex + u[lev - 1] + r.normal()
        data.append((codes[lev], f"{codes[lev]} {sex} {y:.2f}"))
    # repeated records of a level stand together
    write("design_gin", "d.dat", [line for _, line in sorted(data, key=lambda t: t[0])])
    write("design_gin", "run.par", [
        "# Random effect with a user-supplied general inverse",
        "ANALYSIS UNI", "DATA d.dat", "  animal 120", "  sex 2", "  y", "END",
        "MODEL", "  FIX sex", "  RAN animal GIN", "  TRAIT y", "END",
        "VARIANCE animal 1", "  1.2", "VARIANCE residual 1", "  1.5"])


def design_fixed():
    r = Lcg(53)
    ped = animal_pedigree(r)
    write("design_fixed", "p.ped", [f"{i} {ped[i][0]} {ped[i][1]}" for i in sorted(ped)])
    a = genetic_values(ped, 3.0, r)
    data = []
    for i in range(21, 121):
        herd = 1 + r.below(3)
        pen = 2 * (herd - 1) + 1 + r.below(2)  # pens nested within herds
        sex = ped[i][2]
        age = 100 + r.below(60)
        wt = 30 + r.below(25)
        y = 10 + herd + 0.3 * sex * herd + 0.02 * (age - 130) * sex + 0.1 * (wt - 40) + a[i] + 1.5 * r.normal()
        data.append(f"{i} {herd} {pen} {sex} {age} {wt} {y:.2f}")
    write("design_fixed", "d.dat", data)
    write("design_fixed", "run.par", [
        "# Interaction, nested and Legendre covariables, dependent fixed effects",
        "ANALYSIS UNI", "DATA d.dat", "  animal", "  herd 3", "  pen 6", "  sex 2", "  age", "  wt", "  y", "END",
        "PEDIGREE p.ped", "MODEL", "  FIX herd", "  FIX sex", "  FIX herd*sex", "  FIX pen",
        "  COV sex*age(2)", "  COV wt(3,LEG)", "  RAN animal NRM", "  TRAIT y", "END",
        "VARIANCE animal 1", "  2.0", "VARIANCE residual 1", "  3.0"])


def weights_case(case, mode):
    r = Lcg(67 if mode == "RESI" else 71)
    ped = animal_pedigree(r)
    write(case, "p.ped", [f"{i} {ped[i][0]} {ped[i][1]}" for i in sorted(ped)])
    a = genetic_values(ped, 3.0, r)
    lv = [1.2 * r.normal() for _ in range(30)]
    data = []
    for i in range(21, 121):
        sex = ped[i][2]
        litter = 1 + (i - 21) // 4
        age = 100 + r.below(60)
        w = [0.5, 1.0, 1.0, 2.0, 3.0][r.below(5)]
        fit = 15 + sex + 0.05 * (age - 130) + a[i] + lv[litter - 1]
        y = (w * fit if mode == "DESIGN" else fit) + 1.5 * r.normal()
        data.append(f"{i} {litter} {sex} {age} {w} {y:.2f}")
    write(case, "d.dat", data)
    write(case, "run.par", [
        f"# Weighted records ({mode}), animal and litter random",
        "ANALYSIS UNI", "DATA d.dat", "  animal", "  litter 30", "  sex 2", "  age", "  w", "  y", "END",
        "PEDIGREE p.ped", "MODEL", "  FIX sex", "  COV age(1)", "  RAN animal NRM", "  RAN litter",
        "  TRAIT y", "END",
        "VARIANCE animal 1", "  1.5", "VARIANCE litter 1", "  0.5", "VARIANCE residual 1", "  3.0",
        "SPECIAL", f"  WEIGHT w {mode}", "END"])


def rr_weights_case(case):
    """Random regression on age with design weights: 30 individuals with
    three to five records at ages 100..300, herd fixed, each individual's
    intercept and slope (Legendre, order 2) random."""
    r = Lcg(73)
    data = []
    for i in range(1, 31):
        herd = 1 + i % 3
        u0 = 2.0 * r.normal()
        u1 = 0.5 * u0 + 1.1 * r.normal()
        for age in (100, 150, 200, 250, 300):
            if r.below(5) == 0:
                continue
            x = (age - 200) / 100.0
            w = [0.5, 1.0, 1.5, 2.0][r.below(4)]
            fit = 10 + 2 * herd + math.sqrt(0.5) * u0 + math.sqrt(1.5) * x * u1
            y = w * fit + 1.4 * r.normal()
            data.append(f"{i} {herd} {age} {w} {y:.2f}")
    write(case, "d.dat", data)
    # run.par at full rank, pc.par with the covariance matrix at rank 1
    for name, kind, rank in (("run.par", "RR", ""), ("pc.par", "RR PC", " 1")):
        write(case, name, [
            "# Random regression with weighted records (DESIGN)",
            f"ANALYSIS {kind}", "DATA d.dat", "  id 30", "  herd 3", "  age 5", "  w", "  y", "END",
            "MODEL", "  RRC age", "  SUB id", "  FIX herd", "  RAN id(2,LEG) IDE", "  TRAIT y", "END",
            f"VARIANCE id 2{rank}", "  3.0 0.5 1.0", "VARIANCE residual 1 HOM", "  2.5",
            "SPECIAL", "  WEIGHT w DESIGN", "END"])


design_sire()
design_sire_mgd()
design_inbred()
design_inbred_ids()
design_maternal()
design_foster()
design_repeat()
design_covzer()
design_bspline()
design_xlinked()
design_xlinked_dosage()
design_gin()
design_fixed()
weights_case("design_wresi", "RESI")
weights_case("design_wdesign", "DESIGN")
rr_weights_case("design_rr_wdesign")

#!/usr/bin/env python3
"""Writes the data and pedigree files of tests/cases/maternal_edge (run once
in that folder with the seeds 13 and 18; the files are kept, as
p<seed>.ped and d<seed>.dat).

One trait of 240 calves with direct and maternal genetic effects whose
correlation is 0.99 (variances 3 and 1.5), a maternal permanent
environment (0.6) and a residual (2.5); three herds.  60 base animals
(sires 1-30, dams 31-60), 120 calves of them, and 120 calves of the first
generation's 60 sires and 60 dams, so that half the dams have records of
their own.  With so few records the REML maximum lies at a singular
genetic matrix: a direct-maternal correlation of 1."""
import math
import random
import sys

for seed in [int(a) for a in sys.argv[1:]] or [13, 18]:
    random.seed(seed)
    rho = 0.99
    sd, sm = math.sqrt(3.0), math.sqrt(1.5)

    def bv():
        u, v = random.gauss(0, 1), random.gauss(0, 1)
        return (sd * u, sm * (rho * u + math.sqrt(1 - rho * rho) * v))

    def calf(s, d):
        m = bv()
        return tuple(0.5 * (g[s][k] + g[d][k]) + math.sqrt(0.5) * m[k] for k in range(2))

    ped, g = [], {}
    for a in range(1, 61):
        ped.append((a, 0, 0))
        g[a] = bv()
    nid, gen1, gen2 = 60, [], []
    for i in range(120):
        nid += 1
        s, d = random.randint(1, 30), random.randint(31, 60)
        g[nid] = calf(s, d)
        ped.append((nid, s, d))
        gen1.append(nid)
    for i in range(120):
        nid += 1
        s, d = random.choice(gen1[:60]), random.choice(gen1[60:])
        g[nid] = calf(s, d)
        ped.append((nid, s, d))
        gen2.append(nid)
    with open("p%d.ped" % seed, "w") as f:
        for a, s, d in ped:
            f.write("%d %d %d\n" % (a, s, d))
    mpe = {a: random.gauss(0, math.sqrt(0.6)) for a in range(1, nid + 1)}
    # data lines: calf, dam (its maternal genetic effect), dam (mpe), herd, y
    with open("d%d.dat" % seed, "w") as f:
        for a in gen1 + gen2:
            d = ped[a - 1][2]
            herd = random.randint(1, 3)
            y = 30 + herd + g[a][0] + g[d][1] + mpe[d] + random.gauss(0, math.sqrt(2.5))
            f.write("%d %d %d %d %.2f\n" % (a, d, d, herd, y))

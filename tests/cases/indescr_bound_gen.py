#!/usr/bin/env python3
"""Writes the data and pedigree files of tests/cases/indescr_bound (run once
in that folder with the seed 16; the files are kept).

Repeated records of two traits (d2.dat, 18 % of the values missing) and of
three traits (d3.dat, 25 % missing) on one data line: 160 animals of two
generations after 48 base animals, one to three lines each, four herds,
breeding values, a permanent environment of the animal without
covariances between the traits, and a residual of each line with
covariances between the traits (30, 8, 20 for the first two).  Fitted with
RPTCOV INDESCR, every record of trait i and every record of trait j of an
animal share the residual covariance, which bounds it by the numbers of
records (r12**2 < r11 r22 / 9 for three records of each of two traits);
the simulated 8 lies just inside that bound."""
import random
import sys

from simped import chol, draw, generations

seed = int(sys.argv[1]) if len(sys.argv) > 1 else 16
random.seed(seed)
nbase, ngen, per = 48, 2, 80

G = [[20, 5, 4], [5, 12, 3], [4, 3, 15]]
P = [[8, 0, 0], [0, 6, 0], [0, 0, 6]]
E = [[30, 8, 6], [8, 20, 5], [6, 5, 25]]
LG, LP, LE = chol(G), chol(P), chol(E)

# pedigree: base animals, then each generation from the one before
ped, bv, recorded = generations(nbase, ngen, per, LG)

# data lines: animal, pe, herd, then the traits (-99 missing; a line keeps one)
for nq, miss, name in ((2, 0.18, "d2.dat"), (3, 0.25, "d3.dat")):
    with open(name, "w") as f:
        for a in recorded:
            herd = 1 + random.randrange(4)
            pe = draw(LP)
            for k in range(1 + random.randrange(3)):
                e = draw(LE)
                y = [100 + 5 * t + 3 * herd + bv[a][t] + pe[t] + e[t] for t in range(nq)]
                gone = [random.random() < miss for t in range(nq)]
                if all(gone):
                    gone[random.randrange(nq)] = False
                vals = " ".join("-99" if gone[t] else "%.2f" % y[t] for t in range(nq))
                f.write("%d %d %d %s\n" % (a, a, herd, vals))

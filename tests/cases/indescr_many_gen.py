#!/usr/bin/env python3
"""Writes the data and pedigree files of tests/cases/indescr_many (run once
in that folder with the seeds 8, 48 and 58; the files are kept, as
p<seed>.ped and d<seed>.dat).

Repeated records of three traits on one data line: 60 animals of two
generations after 20 base animals, one to five lines each (so one to five
records of each trait), four herds, breeding values, a permanent
environment of the animal without covariances between the traits, and a
residual of each line with covariances between the traits (3.6, 2.7 and
2.25 with variances 30, 20, 25); each animal loses each of its values with
a chance of its own between 0 and 40 %.  Fitted with RPTCOV INDESCR, every
record of trait i and every record of trait j of an animal share the
residual covariance, which bounds the covariances by the numbers of
records (for an animal with five records of every trait the matrix of
r_ii / 5 on the diagonal and r_ij off it must stay positive definite); the
simulated residual lies inside that bound, and the REML maximum of each of
these data sets on it."""
import os
import random
import sys

from simped import chol, draw, generations

G = [[40, 10, 8], [10, 24, 6], [8, 6, 30]]
P = [[20, 0, 0], [0, 15, 0], [0, 0, 15]]
E = [[30, 3.6, 2.7], [3.6, 20, 2.25], [2.7, 2.25, 25]]

for seed in [int(a) for a in sys.argv[1:]] or [8, 48, 58]:
    random.seed(seed)
    LG, LP, LE = chol(G), chol(P), chol(E)
    ped, bv, recorded = generations(20, 2, 30, LG)
    os.replace("p.ped", "p%d.ped" % seed)
    # data lines: animal, pe, herd, then the traits (-99 missing; a line keeps one)
    with open("d%d.dat" % seed, "w") as f:
        for a in recorded:
            herd = 1 + random.randrange(4)
            pe = draw(LP)
            miss = 0.4 * random.random()
            for k in range(1 + random.randrange(5)):
                e = draw(LE)
                y = [100 + 5 * t + 3 * herd + bv[a][t] + pe[t] + e[t] for t in range(3)]
                gone = [random.random() < miss for t in range(3)]
                if all(gone):
                    gone[random.randrange(3)] = False
                vals = " ".join("-99" if gone[t] else "%.2f" % y[t] for t in range(3))
                f.write("%d %d %d %s\n" % (a, a, herd, vals))

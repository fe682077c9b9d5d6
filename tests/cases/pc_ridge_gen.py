#!/usr/bin/env python3
"""Writes the data and pedigree files of tests/cases/pc_ridge (run once in
that folder; the files are kept).

Two traits of 240 animals, one record of each per animal, with their
genetic covariance matrix [20 10; 10 15] (of full rank) and residual
[40 10; 10 30]; sex fixed.  60 base animals and four generations of 60.
A data line holds the animal's code twice, so that a second random effect
("dnimal") can take the animal's specific genetic part beside its common
part ("animal") in a reduced-rank analysis.

With the argument "null" it writes those of tests/cases/pc_ridge_null
instead: the same animals with a genetic covariance matrix of rank 1,
[20 12; 12 7.2], so that the specific part converges near 0."""
import random
import sys

import simped

random.seed(7)
G = [[20.0, 10.0], [10.0, 15.0]]
if sys.argv[1:] == ["null"]:
    G = [[20.0, 12.0], [12.0, 7.2000001]]
R = [[40.0, 10.0], [10.0, 30.0]]
ped, bv, rec = simped.generations(60, 4, 60, simped.chol(G))
lr = simped.chol(R)
with open("d.dat", "w") as f:
    for a in rec:
        sex = random.randint(1, 2)
        e = simped.draw(lr)
        y = [50 + 3 * sex + bv[a][0] + e[0], 30 - 2 * sex + bv[a][1] + e[1]]
        f.write("%d %d %d %.2f %.2f\n" % (a, a, sex, y[0], y[1]))

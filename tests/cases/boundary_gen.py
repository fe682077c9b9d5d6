#!/usr/bin/env python3
"""Writes the data and pedigree files of tests/cases/muv_boundary (run once
in that folder with the seed 2; the files are kept).

Three traits on one data line for 180 animals of three generations after
40 base animals: a sex effect, breeding values g = A z with A of 3 x 2 (a
genetic covariance matrix of rank 2) and correlated residuals.  With a
rank-2 matrix the REML maximum often lies on the edge of the parameter
space, where the estimated genetic matrix is singular."""
import math
import random
import sys

seed = int(sys.argv[1]) if len(sys.argv) > 1 else 2
random.seed(seed)
nbase, ngen, per = 40, 3, 60

# pedigree: base animals, then each generation from the one before
ped = [(a, 0, 0) for a in range(1, nbase + 1)]
bv = {a: [random.gauss(0, 1), random.gauss(0, 1)] for a, _, _ in ped}
prev = [a for a, _, _ in ped]
nid = nbase
for g in range(ngen):
    sires, dams = prev[: len(prev) // 2], prev[len(prev) // 2:]
    cur = []
    for i in range(per):
        nid += 1
        s, d = random.choice(sires), random.choice(dams)
        ped.append((nid, s, d))
        bv[nid] = [0.5 * (bv[s][k] + bv[d][k]) + math.sqrt(0.5) * random.gauss(0, 1) for k in range(2)]
        cur.append(nid)
    prev = cur

A = [[2.0, 0.0], [1.2, 1.0], [0.8, -0.9]]
E = [[6, 1.5, 1], [1.5, 5, 1.2], [1, 1.2, 4]]
L = [[0.0] * 3 for _ in range(3)]
for i in range(3):
    for j in range(i + 1):
        s = E[i][j] - sum(L[i][k] * L[j][k] for k in range(j))
        L[i][j] = math.sqrt(s) if i == j else s / L[j][j]

with open("d.dat", "w") as f:
    for a, s, d in ped:
        if a <= nbase:
            continue
        g = [sum(A[t][k] * bv[a][k] for k in range(2)) for t in range(3)]
        u = [random.gauss(0, 1) for _ in range(3)]
        e = [sum(L[t][k] * u[k] for k in range(3)) for t in range(3)]
        sex = 1 + a % 2
        y = [10 + 2 * (sex == 2) + g[t] + e[t] for t in range(3)]
        f.write("%d %d %.3f %.3f %.3f\n" % (a, sex, y[0], y[1], y[2]))
with open("p.ped", "w") as f:
    for a, s, d in ped:
        f.write("%d %d %d\n" % (a, s, d))

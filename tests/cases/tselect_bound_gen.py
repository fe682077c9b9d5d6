#!/usr/bin/env python3
"""Writes the data and pedigree files of tests/cases/tselect_bound (run once
in that folder with the seed 8; the files are kept) and of
tests/cases/tselect_stall (the seed 38).

Repeated records of two traits taken at several times (d.dat: animal, pe,
herd, time, y1, y2; 15 % of the values missing): 100 animals of two
generations after 40 base animals, each recorded at one to three times
(day codes), one to three lines at each time, four herds, breeding
values, a permanent environment of the animal without covariances between
the traits, and residuals that RPTCOV TSELECT describes: every record of
trait 1 and every record of trait 2 taken at one time share the
covariance 8, records at different times none.  That bounds the
covariance by the records of one time class (r12**2 < r11 r22 / 9 for
three records of each trait at one time), not by an animal's records
(up to nine of each); the simulated 8 lies just inside it, and the REML
maximum of these data lies on it."""
import random
import sys

from simped import chol, draw, generations

seed = int(sys.argv[1]) if len(sys.argv) > 1 else 8
random.seed(seed)
nbase, ngen, per = 40, 2, 50

G = [[20, 5], [5, 12]]
P = [[8, 0], [0, 6]]
E = [[30, 8], [8, 20]]
LG, LP = chol(G), chol(P)

# pedigree: base animals, then each generation from the one before
ped, bv, recorded = generations(nbase, ngen, per, LG)

# data lines: the values present at each time first, then the residuals of
# that time drawn jointly with the covariance matrix TSELECT gives them
with open("d.dat", "w") as f:
    for a in recorded:
        herd = 1 + random.randrange(4)
        pe = draw(LP)
        days = sorted(random.sample(range(1, 10), 1 + random.randrange(3)))
        for day in days:
            lines = []
            for k in range(1 + random.randrange(3)):
                gone = [random.random() < 0.15 for t in range(2)]
                if all(gone):
                    gone[random.randrange(2)] = False
                lines.append(gone)
            rec = [(k, t) for t in range(2) for k, g in enumerate(lines) if not g[t]]
            cov = [[E[t][t] if (k, t) == (l, u) else 0.0 if t == u else E[t][u] for (l, u) in rec] for (k, t) in rec]
            e = dict(zip(rec, draw(chol(cov))))
            for k, gone in enumerate(lines):
                y = ["-99" if gone[t] else "%.2f" % (100 + 5 * t + 3 * herd + bv[a][t] + pe[t] + e[(k, t)])
                     for t in range(2)]
                f.write("%d %d %d %d %s\n" % (a, a, herd, day, " ".join(y)))

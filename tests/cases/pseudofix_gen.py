#!/usr/bin/env python3
"""Writes the pedigree and data files of the cases pseudofix_inbred and
manual_pseudofix (run once; the files are kept).

pseudofix_inbred: an animal pedigree with inbreeding in which two related
animals with parents of their own, 25 and 30 (half sibs), are the parents
of 45, 46 and 47; the parameter file treats 25 and 30 as fixed.  One
record per animal from 9 on, two sexes.

manual_pseudofix (section 9.18 of the manual): bulls 1 and 2, cows 3 to
8, 24 calves of bull 1 and 6 of bull 2; a record on every cow and calf.

No numpy: a fixed linear congruential stream keeps the files
reproducible.
"""
import math
import os

from manual_gen import Lcg  # the one fixed stream of the generators

HERE = os.path.dirname(os.path.abspath(__file__))


def inbred():
    r = Lcg(102)
    ped = {}
    sex = {}
    for i in range(1, 9):  # founders: 1-4 male, 5-8 female
        ped[i] = (0, 0)
        sex[i] = 1 if i <= 4 else 2
    for i in range(9, 25):  # their offspring
        ped[i] = (1 + r.below(4), 5 + r.below(4))
        sex[i] = 1 + i % 2
    sex[9], sex[11], sex[12] = 1, 2, 2  # the sire and dams of the fixed pair
    males2 = [i for i in range(9, 25) if sex[i] == 1]
    females12 = [i for i in range(5, 25) if sex[i] == 2]
    for i in range(25, 45):  # matings of relatives among the first two generations
        ped[i] = (males2[r.below(len(males2))], females12[r.below(len(females12))])
        sex[i] = 1 + i % 2
    ped[25] = (9, 11)  # the fixed pair: half sibs through 9
    ped[30] = (9, 12)
    sex[25], sex[30] = 1, 2
    for i in (45, 46, 47):
        ped[i] = (25, 30)
        sex[i] = 1 + i % 2
    males3 = [i for i in range(25, 48) if sex[i] == 1]
    females3 = [i for i in range(25, 48) if sex[i] == 2]
    for i in range(48, 61):
        ped[i] = (males3[r.below(len(males3))], females3[r.below(len(females3))])
        sex[i] = 1 + i % 2
    a = {}
    for i in sorted(ped):
        s, d = ped[i]
        known = (s > 0) + (d > 0)
        a[i] = 0.5 * (a.get(s, 0.0) + a.get(d, 0.0)) + math.sqrt(3.0 * (1 - 0.25 * known)) * r.normal()
    d = os.path.join(HERE, "pseudofix_inbred")
    with open(os.path.join(d, "p.ped"), "w") as f:
        for i in sorted(ped):
            f.write("%d %d %d\n" % (i, ped[i][0], ped[i][1]))
    with open(os.path.join(d, "d.dat"), "w") as f:
        for i in range(9, 61):
            y = 20.0 + (1.5 if sex[i] == 1 else 0.0) + a[i] + 2.0 * r.normal()
            f.write("%d %d %.2f\n" % (i, sex[i], y))


def calves():
    r = Lcg(9018)
    ped = {i: (0, 0) for i in range(1, 9)}
    for k, i in enumerate(range(9, 39)):
        ped[i] = (1 if k < 24 else 2, 3 + k % 6)
    a = {}
    for i in sorted(ped):
        s, d = ped[i]
        known = (s > 0) + (d > 0)
        a[i] = 0.5 * (a.get(s, 0) + a.get(d, 0)) + math.sqrt(2.0 * (1 - 0.25 * known)) * r.normal()
        if i == 1:
            a[1] += 3.0
    d = os.path.join(HERE, "manual_pseudofix")
    with open(os.path.join(d, "calves.ped"), "w") as f:
        for i in sorted(ped):
            f.write("%d %d %d\n" % (i, ped[i][0], ped[i][1]))
    with open(os.path.join(d, "calves.dat"), "w") as f:
        for i in range(3, 39):
            sex = 2 if i <= 8 else 1 + i % 2
            y = 10 + (1.0 if sex == 1 else 0) + a[i] + math.sqrt(3.0) * r.normal()
            f.write("%d %d %.1f\n" % (i, sex, y))


if __name__ == "__main__":
    inbred()
    calves()

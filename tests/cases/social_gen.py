#!/usr/bin/env python3
"""Writes the data and pedigree files of the social-effects cases (run
once; the files are kept): manual_social, the worked model of section 9
of docs/manual.md, and the social_* cases built on the same records.

Pigs in pens of four, each weighed once at 100 or 160 days; sex fixed;
the animal's direct genetic effect and its social (associative) genetic
effect on each pen mate are random regressions of order 1 on Legendre
polynomials of age, so each is one coefficient, on the scale of the
Legendre coefficient: the polynomial of order 0 is sqrt(1/2), and a
coefficient of variance K gives the records the variance K/2.  The
records are simulated with K = 20 (direct) and 4 (social).  The
parameter files are written by hand beside the data.
"""
import math
import os

from manual_gen import Lcg, animal_pedigree, breeding_values, correlated_values, write

PHI0 = math.sqrt(0.5)


def social_case(r, npens=40, size=4):
    """Returns the pedigree lines and the records (animal, soc, sex, pen,
    age, y) of npens pens of size young animals each."""
    ped = animal_pedigree(r, nsire=8, ndam=32, nyoung=npens * size)
    direct = breeding_values(ped, 20.0, r)
    social = breeding_values(ped, 4.0, r)
    young = [i for i in sorted(ped) if ped[i][0] > 0]
    data = []
    for p in range(npens):
        pen = young[p * size:(p + 1) * size]
        age = 100 if p % 2 == 0 else 160
        for i in pen:
            sex = 1 + r.below(2)
            mates = sum(social[j] for j in pen if j != i)
            y = 30 + 0.1 * age + (3.0 if sex == 1 else 0.0) + PHI0 * (direct[i] + mates)
            y += math.sqrt(30.0) * r.normal()
            data.append([i, i, sex, p + 1, age, y])
    pedlines = ["%4d %4d %4d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)]
    return pedlines, data


def social_pair_case(r):
    """Pens of 1 to 6 pigs (54 pens, 216 records), weighed once at 80, 120
    or 160 days; the direct and the social genetic effect correlated (a
    joint matrix of the two coefficients: 20, 4 and covariance -3)."""
    sizes = [1, 2, 3, 4, 5, 6, 4, 5, 6] * 6
    ped = animal_pedigree(r, nsire=8, ndam=32, nyoung=sum(sizes))
    g = correlated_values(ped, [[20.0, -3.0], [-3.0, 4.0]], r)
    young = [i for i in sorted(ped) if ped[i][0] > 0]
    data, first = [], 0
    for p, n in enumerate(sizes):
        pen = young[first:first + n]
        first += n
        age = (80, 120, 160)[p % 3]
        for i in pen:
            sex = 1 + r.below(2)
            mates = sum(g[j][1] for j in pen if j != i)
            y = 30 + 0.1 * age + (3.0 if sex == 1 else 0.0) + PHI0 * (g[i][0] + mates)
            y += math.sqrt(20.0) * r.normal()
            data.append([i, i, sex, p + 1, age, y])
    pedlines = ["%4d %4d %4d" % (i, ped[i][0], ped[i][1]) for i in sorted(ped)]
    return pedlines, data


def lines(data):
    return ["%4d %4d %d %3d %3d %7.2f" % tuple(d) for d in data]


def main():
    ped, data = social_case(Lcg(61))
    for case in ("manual_social", "social_fixed_group", "social_group_size"):
        write(case, "pigs.ped", ped)
        write(case, "pigs.dat", lines(data))
    # the first animal of every third pen not weighed: missing value -9
    missing = [list(d) for d in data]
    for k in range(0, len(missing), 12):
        missing[k][5] = -9
    write("social_missing_mates", "pigs.ped", ped)
    write("social_missing_mates", "pigs.dat", lines(missing))
    # the social column of the pen's first animal holding its second
    # animal's code: the mate's code instead of its own
    mate = [list(d) for d in data]
    mate[4][1] = mate[5][0]
    write("social_mate_code", "pigs.ped", ped)
    write("social_mate_code", "pigs.dat", lines(mate))
    # a correlated pair in pens of 1 to 6 (a stream of its own, so that the
    # files above stay as they were)
    ped, data = social_pair_case(Lcg(97))
    write("social_pair_rr", "pigs.ped", ped)
    write("social_pair_rr", "pigs.dat", lines(data))


if __name__ == "__main__":
    main()

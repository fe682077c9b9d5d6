"""What the fixture generators of correlated traits share: the Cholesky
factor of a covariance matrix, a draw of correlated normal values, and a
pedigree of base animals and generations with their breeding values."""
import math
import random


def chol(e):
    n = len(e)
    low = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            s = e[i][j] - sum(low[i][k] * low[j][k] for k in range(j))
            low[i][j] = math.sqrt(s) if i == j else s / low[j][j]
    return low


def draw(low):
    u = [random.gauss(0, 1) for _ in low]
    return [sum(low[t][k] * u[k] for k in range(t + 1)) for t in range(len(low))]


def generations(nbase, ngen, per, low):
    """Base animals, then each generation of per animals from random sires
    (the first half of the generation before) and dams (the second half);
    breeding values of the genetic covariance whose factor is low.  Returns
    the pedigree (animal, sire, dam), the breeding values by animal and the
    animals after the base, the recorded ones; writes "p.ped"."""
    nq = len(low)
    ped = [(a, 0, 0) for a in range(1, nbase + 1)]
    bv = {a: draw(low) for a, _, _ in ped}
    prev = [a for a, _, _ in ped]
    nid = nbase
    recorded = []
    for g in range(ngen):
        sires, dams = prev[: len(prev) // 2], prev[len(prev) // 2:]
        cur = []
        for i in range(per):
            nid += 1
            s, d = random.choice(sires), random.choice(dams)
            ped.append((nid, s, d))
            m = [x * math.sqrt(0.5) for x in draw(low)]
            bv[nid] = [0.5 * (bv[s][k] + bv[d][k]) + m[k] for k in range(nq)]
            cur.append(nid)
            recorded.append(nid)
        prev = cur
    with open("p.ped", "w") as f:
        for a, s, d in ped:
            f.write("%d %d %d\n" % (a, s, d))
    return ped, bv, recorded

#include "sparse/backsolve.h"

namespace zl {

void mmm_backsolve(const Factor& f, Arr1<double>& solns) {
  // set up
  const std::int64_t neqns = f.neqns;
  if (!solns.allocated() || solns.lo() != 0 || solns.hi() != neqns) solns.alloc("SOLNS", 0, neqns);
  solns.fill(0.0);
  if (neqns <= 0) return;
  double* b = solns.data();  // b[i] = solns(i)
  const double* x = f.xspars.data();
  const std::int32_t* sub = f.nzsub.data();

  // compute: rows below irow are final before irow needs them
  for (std::int64_t irow = neqns - 1; irow >= 1; --irow) {
    std::int64_t cnt = f.count(irow);
    if (cnt == 0) continue;  // no right-hand side and no coupling: 0 / dia
    std::int64_t v0 = f.val0(irow), s0 = f.sub0(irow);
    double rrhs = 0.0, adj = 0.0;
    for (std::int64_t t = 0; t < cnt; ++t) {
      std::int32_t r = sub[s0 + t];
      if (r == neqns)
        rrhs = x[v0 + t];
      else
        adj += x[v0 + t] * b[r];
    }
    b[irow] = (rrhs - adj) / f.dia(irow);
  }
}

}  // namespace zl

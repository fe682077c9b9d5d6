#include "sparse/factor.h"

#include <algorithm>

#include "io/fmt.h"

namespace zl {

std::vector<std::string> fact_status_lines(const FactResult& st) {
  switch (st.status) {
    case FactStatus::Ok:
      return {};
    case FactStatus::Pivot:
      return {"***** ERROR in sparse matrix factorisation ", "      mixed model matrix is not positive definite!!!"};
    case FactStatus::Dpotrf:
      return {fmt::free("Dense fact: Routine DPOTRF returned error code", st.code),
              "... coefficient matrix must be positive definite"};
    case FactStatus::Dpotri:
      return {fmt::free("Takaha: Routine DPOTRI returned error code", st.code),
              "... coefficient matrix must be positive definite"};
  }
  return {};
}

void NodeRows::alloc(std::int64_t neqns) {
  kvec.alloc("kvec", 1, neqns, 0);
  jvec.alloc("jvec", 1, neqns, 0);
  n = 0;
}

void NodeRows::gather(const Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t limit) {
  // set up
  const std::int32_t* sub = f.nzsub.data();
  std::int32_t* kv = kvec.data();  // kv[p-1] = kvec(p)
  std::int32_t* jv = jvec.data();  // jv[r-1] = jvec(r)
  n = 0;

  // compute: the last column first; its rows are all below the node
  {
    std::int64_t cnt = f.count(icol2), s0 = f.sub0(icol2);
    for (std::int64_t t = 0; t < cnt; ++t) {
      std::int32_t r = sub[s0 + t];
      if (r >= limit) break;
      kv[n++] = r;
      jv[r - 1] = static_cast<std::int32_t>(n);
    }
  }
  // the other columns add nothing to a closed pattern; a row they add
  // anyway is kept, and the set sorted again
  bool extra = false;
  for (std::int64_t c = icol1; c < icol2; ++c) {
    std::int64_t cnt = f.count(c), s0 = f.sub0(c);
    for (std::int64_t t = icol2 - c; t < cnt; ++t) {
      std::int32_t r = sub[s0 + t];
      if (r >= limit) break;
      if (jv[r - 1] == 0) {
        kv[n++] = r;
        jv[r - 1] = static_cast<std::int32_t>(n);
        extra = true;
      }
    }
  }
  if (extra) {
    std::sort(kv, kv + n);
    for (std::int64_t p = 0; p < n; ++p) jv[kv[p] - 1] = static_cast<std::int32_t>(p + 1);
  }
}

void NodeRows::clear() {
  std::int32_t* kv = kvec.data();
  std::int32_t* jv = jvec.data();
  for (std::int64_t p = 0; p < n; ++p) jv[kv[p] - 1] = 0;
  n = 0;
}

void gather_node(const Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t limit, const NodeRows& rows,
                 double* t, double* s) {
  const std::int64_t mm = icol2 - icol1 + 1, n = rows.n;
  const std::int32_t* sub = f.nzsub.data();
  const std::int32_t* jv = rows.jvec.data();
  const double* x = f.xspars.data();
  for (std::int64_t c = icol1; c <= icol2; ++c) {
    std::int64_t cc = c - icol1, cnt = f.count(c), v0 = f.val0(c), s0 = f.sub0(c), nd = icol2 - c;
    double* tc = t + cc * mm;
    tc[cc] = f.dia(c);
    for (std::int64_t q = 0; q < nd; ++q) tc[cc + 1 + q] = x[v0 + q];
    double* sc = s + cc * n;
    std::fill(sc, sc + n, 0.0);
    for (std::int64_t q = nd; q < cnt && sub[s0 + q] < limit; ++q) sc[jv[sub[s0 + q] - 1] - 1] = x[v0 + q];
  }
}

void scatter_node(Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t limit, const NodeRows& rows,
                  const double* t, const double* s, double sign) {
  const std::int64_t mm = icol2 - icol1 + 1, n = rows.n;
  const std::int32_t* sub = f.nzsub.data();
  const std::int32_t* jv = rows.jvec.data();
  double* x = f.xspars.data();
  for (std::int64_t c = icol1; c <= icol2; ++c) {
    std::int64_t cc = c - icol1, cnt = f.count(c), v0 = f.val0(c), s0 = f.sub0(c), nd = icol2 - c;
    const double* tc = t + cc * mm;
    f.dia(c) = tc[cc];
    for (std::int64_t q = 0; q < nd; ++q) x[v0 + q] = tc[cc + 1 + q];
    const double* sc = s + cc * n;
    for (std::int64_t q = nd; q < cnt && sub[s0 + q] < limit; ++q) x[v0 + q] = sign * sc[jv[sub[s0 + q] - 1] - 1];
  }
}

void column_positions(const Factor& f, std::int64_t c, const std::int32_t* rows, std::int64_t nrows,
                      std::int64_t* pos) {
  std::int64_t cnt = f.count(c);
  const std::int32_t* s = f.nzsub.data() + (cnt > 0 ? f.sub0(c) : 0);
  std::int64_t base = f.val0(c);
  std::int64_t t = 0;
  for (std::int64_t m = 0; m < nrows; ++m) {
    std::int32_t r = rows[m];
    while (t < cnt && s[t] < r) ++t;
    pos[m] = (t < cnt && s[t] == r) ? base + t : -1;
  }
}

}  // namespace zl

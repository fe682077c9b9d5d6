#include "sparse/backsolve.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dense/blaslapack.h"
#include "sparse/factorise.h"

namespace zl {

void mmm_backsolve(const Factor& f, Arr1<double>& solns) {
  // set up: z, the right-hand-side row of each column (last in it, as its
  // rows ascend), into the solutions
  const std::int64_t neqns = f.neqns;
  if (!solns.allocated() || solns.lo() != 0 || solns.hi() != neqns) solns.alloc("SOLNS", 0, neqns);
  solns.fill(0.0);
  if (neqns <= 1) return;
  const std::int32_t* sub = f.nzsub.data();
  const double* x = f.xspars.data();
  for (std::int64_t j = 1; j <= neqns - 1; ++j)
    if (const std::int64_t cnt = f.count(j); cnt > 0 && sub[f.sub0(j) + cnt - 1] == neqns)
      solns(j) = x[f.val0(j) + cnt - 1];

  // compute
  mmm_backward(f, &solns(1));
}

namespace {

// A diagonal element that no complete factor has, or one below the span's
// threshold.
bool bad_pivot(double d, double zero) { return !(d >= zero) || !(d > 0.0) || !std::isfinite(d); }

FactResult pivot_at(std::int64_t row) {
  FactResult st;
  st.status = FactStatus::Pivot;
  st.code = row;
  return st;
}

// mmm_forward by columns: y(j) = b(j) / L(j,j), then b(r) -= L(r,j) y(j)
// for the rows r <= last of column j (they ascend).  b[r-1] holds row r.
FactResult forward_columns(const Factor& f, double* b, std::int64_t last, double zero) {
  const std::int32_t* sub = f.nzsub.data();
  const double* x = f.xspars.data();
  for (std::int64_t j = 1; j <= last; ++j) {
    const double bj = b[j - 1];
    if (bj == 0.0) continue;
    const double d = f.dia(j);
    if (bad_pivot(d, zero)) return pivot_at(j);
    const double yj = bj / d;
    b[j - 1] = yj;
    const std::int64_t cnt = f.count(j), v0 = f.val0(j), s0 = f.sub0(j);
    for (std::int64_t t = 0; t < cnt; ++t) {
      const std::int32_t r = sub[s0 + t];
      if (r > last) break;
      b[r - 1] -= x[v0 + t] * yj;
    }
  }
  return {};
}

// mmm_forward by nodes: the node's block T (gathered with the values S of
// the rows below it, up to last) gives y_node = T^-1 b_node, then
// b_below -= S y_node.  b[r-1] holds row r.
FactResult forward_nodes(const Factor& f, double* b, std::int64_t last, double zero) {
  // set up
  NodePartition part;
  supernode_partition(f, part);
  NodeRows rows;
  rows.alloc(f.neqns);
  std::vector<double> t, s, u;

  // compute: nodes from the first columns on
  for (std::int64_t k = part.nnode; k >= 1; --k) {
    const std::int64_t icol1 = part.inode(k + 1) + 1;
    const std::int64_t icol2 = std::min<std::int64_t>(part.inode(k), last);
    if (icol1 > icol2) continue;
    for (std::int64_t j = icol1; j <= icol2; ++j)
      if (bad_pivot(f.dia(j), zero)) return pivot_at(j);
    const std::int64_t mm = icol2 - icol1 + 1;
    rows.gather(f, icol1, icol2, last + 1);
    const std::int64_t nb = rows.n;
    t.assign(static_cast<std::size_t>(mm * mm), 0.0);
    s.assign(static_cast<std::size_t>(std::max<std::int64_t>(nb * mm, 1)), 0.0);
    gather_node(f, icol1, icol2, last + 1, rows, t.data(), s.data());
    double* y = b + (icol1 - 1);
    const int imm = static_cast<int>(mm), inb = static_cast<int>(nb);
    lapack::dtrsm('L', 'L', 'N', 'N', imm, 1, 1.0, t.data(), imm, y, imm);
    if (nb > 0) {
      u.assign(static_cast<std::size_t>(nb), 0.0);
      lapack::dgemm('N', 'N', inb, 1, imm, 1.0, s.data(), inb, y, imm, 0.0, u.data(), inb);
      for (std::int64_t p = 1; p <= nb; ++p) b[rows.kvec(p) - 1] -= u[static_cast<std::size_t>(p - 1)];
    }
    rows.clear();
  }
  return {};
}

}  // namespace

FactResult mmm_forward(const Factor& f, double* b, SolveRoute route, const ForwardSpan& span) {
  // check inputs: the span lies within the equation rows
  const std::int64_t last = span.last > 0 ? std::min(span.last, f.neqns - 1) : f.neqns - 1;
  if (last <= 0) return {};

  // compute
  return route == SolveRoute::Supernodes ? forward_nodes(f, b, last, span.zero)
                                         : forward_columns(f, b, last, span.zero);
}

void mmm_backward(const Factor& f, double* b) {
  // compute: the rows below column j are final before j needs them
  const std::int64_t last = f.neqns - 1;
  const std::int32_t* sub = f.nzsub.data();
  const double* x = f.xspars.data();
  for (std::int64_t j = last; j >= 1; --j) {
    double adj = 0.0;
    const std::int64_t cnt = f.count(j), v0 = f.val0(j), s0 = f.sub0(j);
    for (std::int64_t t = 0; t < cnt; ++t) {
      const std::int32_t r = sub[s0 + t];
      if (r > last) break;
      adj += x[v0 + t] * b[r - 1];
    }
    b[j - 1] = (b[j - 1] - adj) / f.dia(j);
  }
}

FactResult mmm_forward(const Factor& f, Arr1<double>& b, SolveRoute route) {
  if (f.neqns <= 1) return {};
  return mmm_forward(f, &b(1), route);
}

}  // namespace zl

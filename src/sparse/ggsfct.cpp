#include "sparse/ggsfct.h"

#include <algorithm>
#include <cmath>

#include "base/zlmroutines.h"
#include "dense/blaslapack.h"
#include "io/fmt.h"

namespace zl {

namespace {

// ggsfct.check_pivot: accepts d (returns its square root in dia) or fills
// the status and its pivot lines.  The tolerance is zero times the row's
// diagonal where that lies below 1: a matrix of small elements (a residual
// variance of 1e18 gives each record 1e-18) has pivots of their size, all
// below zero as it stands.
bool check_pivot(Factor& f, std::int64_t j, double d, double zero, const KernelTalk& talk, FactResult& st) {
  const double tol = zero * std::min(1.0, f.dia(j));
  if (d <= 0.0 || d < tol) {
    st.status = FactStatus::Pivot;
    st.code = j;
    st.row = j;
    st.before = f.dia(j);
    st.after = d;
    if (d < -tol || talk.details) {
      st.lines.push_back(fmt::free("Routine GGSFCT: invalid pivot"));
      st.lines.push_back(fmt::free("  at row no.", j, "  of", f.neqns));
      st.lines.push_back(fmt::free("  dia. element - before    ", f.dia(j)));
      st.lines.push_back(fmt::free("  dia. element - after adj.", d));
      st.lines.push_back(fmt::free("Skipping remaining rows/columns"));
    }
    return false;
  }
  f.dia(j) = std::sqrt(d);
  return true;
}

// ggsfct.adjust_ttt4: subtracts the contributions of the sparse columns
// 1..n to the block (rows n1 and up), lower triangle only.
void adjust_ttt4(Factor& f, std::int64_t n, std::int64_t n1, std::vector<std::int32_t>& jvec,
                 std::vector<double>& vals) {
  const std::int32_t* sub = f.nzsub.data();
  const double* x = f.xspars.data();
  Arr2<double>& t = f.ttt2;
  for (std::int64_t k = 1; k <= n; ++k) {
    std::int64_t cnt = f.count(k);
    if (cnt == 0) continue;
    std::int64_t s0 = f.sub0(k), v0 = f.val0(k);
    // the block rows are the tail of the ascending subscripts
    std::int64_t t0 = cnt;
    while (t0 > 0 && sub[s0 + t0 - 1] >= n1) --t0;
    std::int64_t m = cnt - t0;
    for (std::int64_t a = 0; a < m; ++a) {
      jvec[a] = sub[s0 + t0 + a];
      vals[a] = x[v0 + t0 + a];
    }
    for (std::int64_t a = 0; a < m; ++a) {
      double va = vals[a];
      double* col = t.ptr(n1, jvec[a]);  // col[r-n1] = ttt2(r, jvec(a))
      for (std::int64_t b = a; b < m; ++b) col[jvec[b] - n1] -= va * vals[b];
    }
  }
}

// ggsfct.dense_fact: gathers, updates and factorises the trailing block and
// copies it back into the sparse storage; st keeps the lines so far.
void dense_fact(Factor& f, std::int64_t mm, std::vector<double>& srow, FactResult& st) {
  // set up
  std::int64_t neqns = f.neqns, n = neqns - mm, n1 = n + 1;
  st.lines.push_back(fmt::free("denseprop", mm, n, "dpotrf"));
  Arr2<double>& t = f.ttt2;
  if (!t.allocated() || t.lo1() != n1 || t.hi1() != neqns || t.lo2() != n1 || t.hi2() != neqns)
    t.alloc("TTT2", n1, neqns, n1, neqns);
  t.fill(0.0);
  const std::int32_t* sub = f.nzsub.data();

  // gather
  for (std::int64_t i = n1; i <= neqns; ++i) {
    t(i, i) = f.dia(i);
    std::int64_t cnt = f.count(i), s0 = f.sub0(i), v0 = f.val0(i);
    for (std::int64_t p = 0; p < cnt; ++p) t(sub[s0 + p], i) = f.xspars.data()[v0 + p];
  }

  // update by the sparse columns, then factorise
  std::vector<std::int32_t> jvec(static_cast<std::size_t>(mm));
  adjust_ttt4(f, n, n1, jvec, srow);
  int info = lapack::dpotrf('L', static_cast<int>(mm), t.data(), static_cast<int>(mm));
  if (info != 0) {
    st.status = FactStatus::Dpotrf;
    st.code = info;
    st.row = n + info;
    return;
  }

  // scatter back; places the pattern lacks are structural zeros of L
  for (std::int64_t i = n1; i <= neqns; ++i) {
    f.dia(i) = t(i, i);
    std::int64_t cnt = f.count(i), s0 = f.sub0(i), v0 = f.val0(i);
    for (std::int64_t p = 0; p < cnt; ++p) f.xspars.data()[v0 + p] = t(sub[s0 + p], i);
  }
}

}  // namespace

FactResult ggsfct(Factor& f, std::int64_t mm, double zero, const KernelTalk& talk) {
  // check inputs
  const std::int64_t neqns = f.neqns;
  if (neqns <= 0) return {};
  mm = std::clamp<std::int64_t>(mm, 0, neqns);
  const std::int64_t n = neqns - mm;

  // set up: srow is the accumulator of the current column (zero between
  // columns), link the chains of columns by their next unused row, first
  // the next unused position of each factorised column
  std::vector<double> srow(static_cast<std::size_t>(neqns) + 1, 0.0);
  std::vector<std::int64_t> link(static_cast<std::size_t>(neqns) + 1, 0);
  std::vector<std::int64_t> first(static_cast<std::size_t>(neqns) + 1, 0);
  const std::int32_t* sub = f.nzsub.data();
  double* x = f.xspars.data();
  FactResult st;

  // compute: sparse columns
  PhaseProgress progress(kFactorPhase, talk.terse);
  for (std::int64_t j = 1; j <= n; ++j) {
    progress.at(j, n, "row");
    if (talk.verbose && j % 25000 == 0) st.lines.push_back(" Factorise MMM" + fmt::I(j, 12));
    double s = 0.0;
    for (std::int64_t k = link[j]; k != 0;) {
      std::int64_t next = link[k];
      std::int64_t fp = first[k];  // 0-based position of L(j,k)
      double l = x[fp];
      s += l * l;
      std::int64_t end = f.val0(k) + f.count(k);  // one past column k
      if (fp + 1 < end) {
        first[k] = fp + 1;
        const std::int32_t* rows = sub + f.sub0(k) + (fp - f.val0(k));
        std::int32_t r = rows[1];
        link[k] = link[r];
        link[r] = k;
        for (std::int64_t p = fp + 1, t = 1; p < end; ++p, ++t) srow[rows[t]] += x[p] * l;
      }
      k = next;
    }
    if (!check_pivot(f, j, f.dia(j) - s, zero, talk, st)) return st;
    std::int64_t cnt = f.count(j);
    if (cnt > 0) {
      std::int64_t v0 = f.val0(j);
      const std::int32_t* rows = sub + f.sub0(j);
      first[j] = v0;
      link[j] = link[rows[0]];
      link[rows[0]] = j;
      double rl = 1.0 / f.dia(j);
      for (std::int64_t t = 0; t < cnt; ++t) {
        std::int32_t q = rows[t];
        x[v0 + t] = (x[v0 + t] - srow[q]) * rl;
        srow[q] = 0.0;
      }
    }
  }

  // compute: the trailing dense block
  if (mm > 0) {
    srow.assign(static_cast<std::size_t>(mm), 0.0);
    dense_fact(f, mm, srow, st);
  }
  return st;
}

}  // namespace zl

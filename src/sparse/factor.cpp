#include "sparse/factor.h"

#include <algorithm>

#include "dense/blaslapack.h"
#include "io/fmt.h"

namespace zl {

const char* factor_state_name(FactorState s) {
  switch (s) {
    case FactorState::Empty:
      return "nothing";
    case FactorState::Assembled:
      return "the matrix";
    case FactorState::Factorised:
      return "the factor";
    case FactorState::Inverted:
      return "the inverse";
    case FactorState::Spent:
      return "nothing usable";
  }
  return "?";
}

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
    case FactStatus::Dpptrs:
      return {fmt::free("Routine DPPTRS returned error code", st.code),
              "... coefficient matrix must be positive definite"};
    case FactStatus::OutOfOrder:
      return {"***** ERROR : the factor storage was used out of order",
              fmt::free("      ... it holds", factor_state_name(static_cast<FactorState>(st.code)),
                        "; this is a bug")};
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

void node_panel_gather(const Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t c0, std::int64_t c1,
                       double dscale, double* p) {
  const std::int64_t mm = icol2 - icol1 + 1, ld = mm - c0;
  const double* x = f.xspars.data();
  for (std::int64_t c = c0; c < c1; ++c) {
    double* pc = p + (c - c0) * ld;
    const std::int64_t top = c - c0;
    std::fill(pc, pc + top, 0.0);
    pc[top] = dscale * f.dia(icol1 + c);
    const double* xc = x + f.val0(icol1 + c);
    std::copy(xc, xc + (mm - 1 - c), pc + top + 1);
  }
}

void node_panel_scatter(Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t c0, std::int64_t c1,
                        const double* p) {
  const std::int64_t mm = icol2 - icol1 + 1, ld = mm - c0;
  double* x = f.xspars.data();
  for (std::int64_t c = c0; c < c1; ++c) {
    const double* pc = p + (c - c0) * ld + (c - c0);
    f.dia(icol1 + c) = pc[0];
    std::copy(pc + 1, pc + (mm - c), x + f.val0(icol1 + c));
  }
}

namespace {

// inv_leads_to: column c's first r-c subscripts are exactly the rows
// c+1 .. r.  Subscripts ascend and are distinct and above c, so the
// (r-c)-th being r says it alone.
bool inv_leads_to(const Factor& f, std::int64_t c, std::int64_t r) {
  const std::int64_t k = r - c;
  return k >= 1 && k <= f.count(c) && f.nzsub.data()[f.sub0(c) + k - 1] == r;
}

// inv_shares_tail: column c (which leads to column e, c < e) lists below e
// the very subscripts of column e, stored once for both: its places there
// are column e's shifted by the same amount.  The compressed storage shares
// a node's subscripts this way; a column stored apart fails the test and
// is looked up on its own.
bool inv_shares_tail(const Factor& f, std::int64_t c, std::int64_t e) {
  return f.count(c) == f.count(e) + (e - c) && f.sub0(c) + (e - c) == f.sub0(e);
}

// gallop_place: the first place u >= t with s[u] >= r in the ascending
// subscripts s[0..cnt-1] (cnt when there is none).  A target column is
// often far longer than the rows looked up in it: gallop from t, then
// bisect, so a lookup costs the log of the distance moved.  Inlined by
// force: it is the innermost step of the update and inverse loops, and a
// call per row costs them measurable time (g++ stops inlining it on its
// own once the file's array accesses carry their bounds checks).
[[gnu::always_inline]] inline std::int64_t gallop_place(const std::int32_t* s, std::int64_t t, std::int64_t cnt, std::int32_t r) {
  if (t >= cnt || s[t] >= r) return t;
  std::int64_t lo = t, step = 1;
  while (lo + step < cnt && s[lo + step] < r) {
    lo += step;
    step *= 2;
  }
  return std::lower_bound(s + lo + 1, s + std::min(lo + step, cnt), r) - s;
}

// inv_column_values: z[m] = the value in vals at the place of rows[m] in
// column c, 0 where the column has none (the galloping merge of
// column_positions, written straight into z).
void inv_column_values(const Factor& f, std::int64_t c, const double* vals, const std::int32_t* rows,
                       std::int64_t nrows, double* z) {
  const std::int64_t cnt = f.count(c);
  const std::int32_t* s = f.nzsub.data() + (cnt > 0 ? f.sub0(c) : 0);
  const double* v = vals + f.val0(c);
  std::int64_t t = 0;
  for (std::int64_t m = 0; m < nrows; ++m) {
    const std::int32_t r = rows[m];
    t = gallop_place(s, t, cnt, r);
    z[m] = (t < cnt && s[t] == r) ? v[t] : 0.0;
  }
}

}  // namespace

void node_sym_product(const Factor& f, const double* diag, double dscale, const double* vals, const std::int32_t* kv,
                      std::int64_t n, int ncols, double alpha, const double* b, int ldb, double beta, double* acc,
                      int ldacc, std::int64_t panel, double* z, std::int64_t* pos) {
  // set up: several panels add into acc, so beta is applied once first
  panel = std::max<std::int64_t>(1, panel);
  const bool one = n <= panel;
  if (!one && beta != 1.0)
    for (int c = 0; c < ncols; ++c) {
      double* ac = acc + static_cast<std::int64_t>(c) * ldacc;
      for (std::int64_t p = 0; p < n; ++p) ac[p] = beta == 0.0 ? 0.0 : beta * ac[p];
    }

  // The rows kv[p..g] that lie in the leading run of column kv[p] form a
  // group whose columns share their subscripts below the last one, kv[g]:
  // one merge along column kv[g] places the rows after the group
  // (pos[g+1..n-1], offsets in xspars), and every column of the group reads
  // them through that one map shifted by its own offset, with no search
  // per row and column.  g = -1: no group yet; mapped: pos holds the map.
  std::int64_t g = -1;
  bool mapped = false;

  // compute: by panels of Z's columns p0 .. p0+nw-1, rows p0 .. n-1
  for (std::int64_t p0 = 0; p0 < n; p0 += panel) {
    const std::int64_t nw = std::min(panel, n - p0), nr = n - p0;
    for (std::int64_t q = 0; q < nw; ++q) {
      const std::int64_t p = p0 + q, c = kv[p];
      double* zc = z + q * nr + q;  // zc[m]: row p+m of column p
      zc[0] = dscale * diag[c - 1];
      if (p > g) {
        g = p;
        while (g + 1 < n && inv_leads_to(f, c, kv[g + 1])) ++g;
        mapped = g > p;
        if (mapped) column_positions(f, kv[g], kv + g + 1, n - g - 1, pos + g + 1);
      }
      const std::int64_t e = kv[g];
      if (!mapped || (p < g && !(inv_leads_to(f, c, e) && inv_shares_tail(f, c, e)))) {
        inv_column_values(f, c, vals, kv + p + 1, n - p - 1, zc + 1);
        continue;
      }
      // rows of the group: column c's leading run; rows after it: column
      // e's places moved by c's offset from e
      const double* vc = vals + f.val0(c);
      for (std::int64_t m = p + 1; m <= g; ++m) zc[m - p] = vc[kv[m] - c - 1];
      const std::int64_t shift = f.val0(c) + (e - c) - f.val0(e);
      for (std::int64_t m = g + 1; m < n; ++m) zc[m - p] = pos[m] >= 0 ? vals[pos[m] + shift] : 0.0;
    }
    const int inw = static_cast<int>(nw), inr = static_cast<int>(nr), below = inr - inw;
    lapack::dsymm('L', 'L', inw, ncols, alpha, z, inr, b + p0, ldb, one ? beta : 1.0, acc + p0, ldacc);
    if (below > 0) {
      lapack::dgemm('N', 'N', below, ncols, inw, alpha, z + nw, inr, b + p0, ldb, 1.0, acc + p0 + nw, ldacc);
      lapack::dgemm('T', 'N', inw, ncols, below, alpha, z + nw, inr, b + p0 + nw, ldb, 1.0, acc + p0, ldacc);
    }
  }
}

void column_positions(const Factor& f, std::int64_t c, const std::int32_t* rows, std::int64_t nrows,
                      std::int64_t* pos) {
  std::int64_t cnt = f.count(c);
  const std::int32_t* s = f.nzsub.data() + (cnt > 0 ? f.sub0(c) : 0);
  std::int64_t base = f.val0(c);
  std::int64_t t = 0;
  for (std::int64_t m = 0; m < nrows; ++m) {
    const std::int32_t r = rows[m];
    t = gallop_place(s, t, cnt, r);
    pos[m] = (t < cnt && s[t] == r) ? base + t : -1;
  }
}

}  // namespace zl

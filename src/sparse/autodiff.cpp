#include "sparse/autodiff.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/zlmroutines.h"
#include "dense/blaslapack.h"
#include "io/fmt.h"
#include "io/units.h"
#include "sparse/factorise.h"

namespace zl {

namespace {

// Columns of a diagonal block swept one by one; wider blocks go in panels
// of this many columns, the rows below each panel by level-3 BLAS.
constexpr int kPanel = 64;

// The adjoint arrays as a factor view, so that the node helpers gather and
// scatter them like the factor itself.
Factor adjoint_view(Factor& f, Arr1<double>& fdia, Arr1<double>& foff) {
  return Factor{f.neqns, f.xlnz, f.xnzsub, f.nzsub, foff, fdia, f.part, f.ttt2};
}

AdResult check_arrays(const Factor& f, const Arr1<double>& fdia, const Arr1<double>& foff) {
  const std::int64_t n = f.neqns, nnz = f.xlnz(n + 1) - 1;
  if (!fdia.allocated() || fdia.lo() != 1 || fdia.hi() != n) return {AdStatus::Shape, 0};
  if (nnz > 0 && (!foff.allocated() || foff.lo() != 1 || foff.hi() < nnz)) return {AdStatus::Shape, 0};
  // a zero, negative or non-finite pivot would spread through every
  // adjoint without a trace
  for (std::int64_t k = 1; k <= n; ++k)
    if (!(f.dia(k) > 0.0) || !std::isfinite(f.dia(k))) return {AdStatus::Pivot, k};
  return {};
}

// sweep_unblocked: the column step over a block of w columns whose rows
// below it have already been applied.  t: L of the block (lower triangle,
// leading dimension lt); g: the seeds less the terms of the rows below
// (lower triangle, leading dimension lg), on return the adjoints.
void sweep_unblocked(int w, const double* t, int lt, double* g, int lg) {
  for (int k = w - 1; k >= 0; --k) {
    const double d = t[k + k * lt];
    const double* tk = t + k * lt;
    double* gk = g + k * lg;
    // in increasing row order: each H(j,k) is complete when its turn comes,
    // since the terms it still receives come from rows before j
    for (int j = k + 1; j < w; ++j) {
      const double l = tk[j];
      const double* gj = g + j * lg;
      double x = gk[j] - 2.0 * l * gj[j];
      for (int q = j + 1; q < w; ++q) {
        gk[q] -= gj[q] * l;
        x -= gj[q] * tk[q];
      }
      gk[j] = x;
    }
    double s = 0.0;
    for (int j = k + 1; j < w; ++j) {
      gk[j] /= d;
      s += tk[j] * gk[j];
    }
    gk[k] = 0.5 * (gk[k] - s) / d;
  }
}

// Columns of G' L formed by one call when only its lower triangle is
// needed: blocks of them skip most of the upper triangle, which the column
// step never reads.
constexpr int kLowerBlock = 64;

// apply_below: the terms of r rows below a block of w columns whose
// adjoints are final.  s: their symmetric matrix S (lower triangle, 2 G on
// the diagonal, leading dimension ls), or null when cb already holds
// seed - S c; c: L of those rows in the block's columns; cb: the seeds
// there, on return their adjoints G; d: L of the block; db: the block's own
// seeds, less the terms of those rows (only the lower triangle is meant,
// and only it and a part of the upper one are written).
void apply_below(int r, int w, const double* s, int ls, const double* c, int lc, double* cb, int lcb,
                 const double* d, int ld, double* db, int ldb) {
  if (s != nullptr) lapack::dsymm('L', 'L', r, w, -1.0, s, ls, c, lc, 1.0, cb, lcb);
  lapack::dtrsm('R', 'L', 'N', 'N', r, w, 1.0, d, ld, cb, lcb);
  for (int j0 = 0; j0 < w; j0 += kLowerBlock) {
    const int jw = std::min(kLowerBlock, w - j0);
    const std::int64_t o = static_cast<std::int64_t>(j0);
    lapack::dgemm('T', 'N', w - j0, jw, r, -1.0, cb + o * lcb, lcb, c + o * lc, lc, 1.0, db + o + o * ldb, ldb);
  }
}

// sweep_block: the column step over a dense diagonal block of m columns
// (arguments as sweep_unblocked), in panels from the last: the later part
// of the block is final when a panel's turn comes, so it enters the panel
// as rows below it.  The diagonal of g is doubled for the product and
// halved again, which is exact.
void sweep_block(int m, const double* t, int lt, double* g, int lg) {
  for (int j1 = m; j1 > 0; j1 -= kPanel) {
    const int j0 = std::max(0, j1 - kPanel), w = j1 - j0, r = m - j1;
    if (r > 0) {
      double* s = g + j1 + static_cast<std::int64_t>(j1) * lg;
      for (int i = 0; i < r; ++i) s[i + static_cast<std::int64_t>(i) * lg] *= 2.0;
      apply_below(r, w, s, lg, t + j1 + static_cast<std::int64_t>(j0) * lt, lt,
                  g + j1 + static_cast<std::int64_t>(j0) * lg, lg, t + j0 + static_cast<std::int64_t>(j0) * lt, lt,
                  g + j0 + static_cast<std::int64_t>(j0) * lg, lg);
      for (int i = 0; i < r; ++i) s[i + static_cast<std::int64_t>(i) * lg] *= 0.5;
    }
    sweep_unblocked(w, t + j0 + static_cast<std::int64_t>(j0) * lt, lt, g + j0 + static_cast<std::int64_t>(j0) * lg,
                    lg);
  }
}

// sweep_mirror_top: the upper triangle of the leading w by w block of z
// (leading dimension ld) from its lower triangle, so that the symmetric
// block multiplies as a general one: one dgemm over a whole panel runs
// faster than a dsymm on its top and a dgemm on the rest.
void sweep_mirror_top(int w, double* z, int ld) {
  for (int q = 1; q < w; ++q) {
    double* zq = z + static_cast<std::int64_t>(q) * ld;
    for (int m = 0; m < q; ++m) zq[m] = z[q + static_cast<std::int64_t>(m) * ld];
  }
}

// sweep_panel_product: acc -= Z b for a panel of w columns of a symmetric
// Z, held as z: its rows 0..r-1 in those columns (leading dimension r, the
// top w by w block full).  b and acc have r rows (leading dimensions ldb,
// ldacc) and ncols columns; the panel's rows of Z below its top block also
// stand for their transposes, which meet b's rows w..r-1.
void sweep_panel_product(int r, int w, int ncols, const double* z, const double* b, int ldb, double* acc,
                         int ldacc) {
  lapack::dgemm('N', 'N', r, ncols, w, -1.0, z, r, b, ldb, 1.0, acc, ldacc);
  if (r > w) lapack::dgemm('T', 'N', w, ncols, r - w, -1.0, z + w, r, b + w, ldb, 1.0, acc, ldacc);
}

// sweep_node_last: last(c) = the last column of the node that holds
// column c (0-based c-1), from the partition f.part.
void sweep_node_last(const Factor& f, std::vector<std::int32_t>& last) {
  last.resize(static_cast<std::size_t>(f.neqns));
  const Arr1<std::int32_t>& inode = f.part.inode;
  for (std::int64_t k = 1; k <= f.part.nnode; ++k)
    for (std::int64_t c = inode(k + 1) + 1; c <= inode(k); ++c) last[static_cast<std::size_t>(c - 1)] = inode(k);
}

// sweep_gather_column: the values of column c at the ascending rows
// rows[0..nrows-1] (all below c) into zc, 0 where the pattern has no place.
// A row of c's own node (up to last, that node's last column) lies at a
// fixed offset, the node's diagonal block being full, so only the rows
// past the node are searched for; a run of consecutive places is copied
// whole.  pos takes nrows offsets.
void sweep_gather_column(const Factor& f, std::int64_t c, std::int64_t last, const double* vals,
                         const std::int32_t* rows, std::int64_t nrows, double* zc, std::int64_t* pos) {
  const std::int64_t k = std::upper_bound(rows, rows + nrows, last) - rows;
  const double* xc = vals + f.val0(c) - c - 1;  // xc[r]: row r of column c, for r <= last
  if (k > 0 && rows[k - 1] - rows[0] == k - 1) {
    std::copy(xc + rows[0], xc + rows[0] + k, zc);
  } else {
    for (std::int64_t m = 0; m < k; ++m) zc[m] = xc[rows[m]];
  }
  if (k == nrows) return;
  const std::int64_t rest = nrows - k;
  column_positions(f, c, rows + k, rest, pos);
  double* zr = zc + k;
  if (pos[0] >= 0 && pos[rest - 1] - pos[0] == rest - 1) {
    std::copy(vals + pos[0], vals + pos[0] + rest, zr);
  } else {
    for (std::int64_t m = 0; m < rest; ++m) zr[m] = pos[m] >= 0 ? vals[pos[m]] : 0.0;
  }
}

// sweep_rows_product: f21 -= S22 s21 for a node's n rows below it, kv[0..n-1]
// (ascending), mm columns: S22(p,p) = 2 fd(kv[p]), S22(q,p) for q > p the
// adjoint at the place of row kv[q] in column kv[p] (0 where there is
// none).  S22 is gathered by panels of at most `panel` columns into z (n
// by min(n, panel)); each panel takes two dgemm calls.
void sweep_rows_product(const Factor& f, const std::vector<std::int32_t>& last, const double* fd, const double* fo,
                        const std::int32_t* kv, std::int64_t n, int mm, const double* s21, double* f21,
                        std::int64_t panel, double* z, std::int64_t* pos) {
  const int in = static_cast<int>(n);
  for (std::int64_t p0 = 0; p0 < n; p0 += panel) {
    const std::int64_t nw = std::min(panel, n - p0), nr = n - p0;
    for (std::int64_t q = 0; q < nw; ++q) {
      const std::int64_t p = p0 + q, a = kv[p];
      double* zc = z + q * nr + q;  // zc[m]: row p+m of column p
      zc[0] = 2.0 * fd[a - 1];
      if (p + 1 < n) sweep_gather_column(f, a, last[static_cast<std::size_t>(a - 1)], fo, kv + p + 1, n - p - 1,
                                         zc + 1, pos);
    }
    const int inw = static_cast<int>(nw), inr = static_cast<int>(nr);
    sweep_mirror_top(inw, z, inr);
    sweep_panel_product(inr, inw, mm, z, s21 + p0, in, f21 + p0, in);
  }
}

// sweep_in_place: the column step over a node of columns icol1..icol2
// with no rows below it, worked in the storage of the factor f and of the
// adjoints adj by panels of w columns from the last.  A panel's rows below
// it meet the later columns' final adjoints S (2 G on the diagonal),
// which are gathered a panel at a time for their product with the
// panel's L; then the panel's own block is swept as in sweep_block.  The
// work blocks (t, g and s22 of work) are the node's rows by w.
void sweep_in_place(Factor& f, Factor& adj, std::int64_t icol1, std::int64_t icol2, std::int64_t w,
                    NodePartition::NodeWork& work) {
  const std::int64_t mm = icol2 - icol1 + 1;
  double* t = grow_work(work.t, mm * w);
  double* g = grow_work(work.g, mm * w);
  double* sq = grow_work(work.s22, mm * w);
  for (std::int64_t c1 = mm; c1 > 0; c1 -= w) {
    const std::int64_t c0 = std::max<std::int64_t>(0, c1 - w), pw = c1 - c0, ld = mm - c0;
    const int ipw = static_cast<int>(pw), ild = static_cast<int>(ld), ir = static_cast<int>(mm - c1);
    node_panel_gather(f, icol1, icol2, c0, c1, 1.0, t);
    node_panel_gather(adj, icol1, icol2, c0, c1, 1.0, g);
    if (ir > 0) {
      // g(pw.., :) -= S t(pw.., :), S by panels of its columns
      for (std::int64_t q0 = c1; q0 < mm; q0 += w) {
        const std::int64_t q1 = std::min(mm, q0 + w), qw = q1 - q0, ldq = mm - q0;
        const int iqw = static_cast<int>(qw), ildq = static_cast<int>(ldq);
        node_panel_gather(adj, icol1, icol2, q0, q1, 2.0, sq);
        sweep_mirror_top(iqw, sq, ildq);
        sweep_panel_product(ildq, iqw, ipw, sq, t + (q0 - c0), ild, g + (q0 - c0), ild);
      }
      apply_below(ir, ipw, nullptr, ild, t + pw, ild, g + pw, ild, t, ild, g, ild);
    }
    sweep_block(ipw, t, ild, g, ild);
    node_panel_scatter(adj, icol1, icol2, c0, c1, g);
  }
}

// block_gather / block_scatter: the trailing columns n1..neqns of the
// storage dia/vals to and from a full block b (leading dimension
// neqns-n1+1, lower triangle); places outside the pattern are 0 in the
// gather and not written by the scatter.
void block_gather(const Factor& f, const Arr1<double>& dia, const Arr1<double>& vals, std::int64_t n1, double* b) {
  const std::int64_t mm = f.neqns - n1 + 1;
  const std::int32_t* sub = f.nzsub.data();
  std::fill(b, b + mm * mm, 0.0);
  for (std::int64_t i = n1; i <= f.neqns; ++i) {
    double* bc = b + (i - n1) * mm - n1;  // bc[q] = b(q, i)
    bc[i] = dia(i);
    std::int64_t cnt = f.count(i), s0 = f.sub0(i), v0 = f.val0(i);
    for (std::int64_t p = 0; p < cnt; ++p) bc[sub[s0 + p]] = vals.data()[v0 + p];
  }
}

void block_scatter(const Factor& f, const double* b, std::int64_t n1, Arr1<double>& dia, Arr1<double>& vals) {
  const std::int64_t mm = f.neqns - n1 + 1;
  const std::int32_t* sub = f.nzsub.data();
  for (std::int64_t i = n1; i <= f.neqns; ++i) {
    const double* bc = b + (i - n1) * mm - n1;
    dia(i) = bc[i];
    std::int64_t cnt = f.count(i), s0 = f.sub0(i), v0 = f.val0(i);
    for (std::int64_t p = 0; p < cnt; ++p) vals.data()[v0 + p] = bc[sub[s0 + p]];
  }
}

// autodiff_1.autodiff_dense: the trailing block of mm columns as one dense
// block.
void autodiff_dense(Factor& f, std::int64_t mm, Arr1<double>& fdia, Arr1<double>& foff, const KernelTalk& talk) {
  // set up
  const std::int64_t n = f.neqns, n1 = n - mm + 1;
  if (talk.verbose) io::screen(fmt::free("autodiff dense ", "dpotrf", n1, n));
  const Arr2<double>& t2 = f.ttt2;
  std::vector<double> lcopy;
  const double* l = nullptr;
  if (t2.allocated() && t2.lo1() == n1 && t2.hi1() == n && t2.lo2() == n1 && t2.hi2() == n) {
    l = t2.data();
  } else {
    lcopy.resize(static_cast<std::size_t>(mm * mm));
    block_gather(f, f.dia, f.xspars, n1, lcopy.data());
    l = lcopy.data();
  }
  std::vector<double> g(static_cast<std::size_t>(mm * mm));
  block_gather(f, fdia, foff, n1, g.data());

  // compute
  const int im = static_cast<int>(mm);
  sweep_block(im, l, im, g.data(), im);

  // write
  block_scatter(f, g.data(), n1, fdia, foff);
}

}  // namespace

std::vector<std::string> autodiff_status_lines(const AdResult& st) {
  switch (st.status) {
    case AdStatus::Ok:
      return {};
    case AdStatus::Shape:
      return {"AutoDiff: the adjoint arrays do not match the factor"};
    case AdStatus::Pivot:
      return {fmt::free("AutoDiff: diagonal of the factor not positive at row", st.code),
              "... coefficient matrix must be positive definite"};
  }
  return {};
}

void autodiff_seeds(const Factor& f, Arr1<double>& fdia, Arr1<double>& foff) {
  const std::int64_t n = f.neqns, nnz = std::max<std::int64_t>(1, f.xlnz(n + 1) - 1);
  if (!fdia.allocated() || fdia.lo() != 1 || fdia.hi() != n) fdia.alloc("FDIA", 1, n);
  if (!foff.allocated() || foff.lo() != 1 || foff.hi() != nnz) foff.alloc("FOFF", 1, nnz);
  foff.fill(0.0);
  for (std::int64_t k = 1; k <= n; ++k) fdia(k) = 1.0 / f.dia(k);
  if (n >= 1) fdia(n) = f.dia(n);
}

AdResult autodiff_1(Factor& f, Arr1<double>& fdia, Arr1<double>& foff, const KernelTalk& talk) {
  // check inputs
  const std::int64_t n = f.neqns;
  if (n <= 0) return {};
  if (AdResult st = check_arrays(f, fdia, foff); !st.ok()) return st;
  const std::int64_t mm = std::clamp<std::int64_t>(f.part.mmdense, 0, n);

  // compute: the trailing block first, its columns being the last
  if (mm > 0) {
    autodiff_dense(f, mm, fdia, foff, talk);
    f.ttt2.dealloc();
  }

  // set up: mark(r) is the place (from 1) of row r in the current column,
  // 0 for other rows, all 0 between columns; work and fw hold the column's
  // values of L and its adjoints
  std::vector<std::int32_t> mark(static_cast<std::size_t>(n) + 1, 0), rows(static_cast<std::size_t>(n));
  std::vector<double> work(static_cast<std::size_t>(n)), fw(static_cast<std::size_t>(n));
  const std::int32_t* sub = f.nzsub.data();
  const double* x = f.xspars.data();
  const double* d = f.dia.data();
  double* fd = fdia.data();
  double* fo = foff.data();

  // compute: the sparse columns, from the last
  PhaseProgress progress(kDerivPhase, talk.terse);
  for (std::int64_t krow = n - mm; krow >= 1; --krow) {
    const std::int64_t cnt = f.count(krow), v0 = f.val0(krow), s0 = f.sub0(krow);
    const double dk = d[krow - 1];
    progress.at(n - mm - krow + 1, n - mm, "row");
    if (cnt == 0) {
      fd[krow - 1] = 0.5 * fd[krow - 1] / dk;
      continue;
    }
    for (std::int64_t t = 0; t < cnt; ++t) {
      const std::int32_t r = sub[s0 + t];
      mark[r] = static_cast<std::int32_t>(t + 1);
      rows[t] = r;
      work[t] = x[v0 + t];
      fw[t] = fo[v0 + t];
    }
    const std::int32_t last = rows[cnt - 1];
    // a place found in column j lies after t, so fw(t) is complete at its
    // turn; rows past the column's last cannot be marked
    for (std::int64_t t = 0; t < cnt; ++t) {
      const std::int32_t j = rows[t];
      const double l = work[t];
      double xx = fw[t] - 2.0 * l * fd[j - 1];
      const std::int64_t jc = f.count(j), jv0 = f.val0(j), js0 = f.sub0(j);
      for (std::int64_t q = 0; q < jc; ++q) {
        const std::int32_t r = sub[js0 + q];
        if (r > last) break;
        const std::int32_t u = mark[r];
        if (u > 0) {
          const double g = fo[jv0 + q];
          fw[u - 1] -= g * l;
          xx -= g * work[u - 1];
        }
      }
      fw[t] = xx;
      mark[j] = 0;
    }
    double s = 0.0;
    for (std::int64_t t = 0; t < cnt; ++t) {
      fw[t] /= dk;
      fo[v0 + t] = fw[t];
      s += work[t] * fw[t];
    }
    fd[krow - 1] = 0.5 * (fd[krow - 1] - s) / dk;
  }
  return {};
}

AdResult autodiff_2(Factor& f, Arr1<double>& fdia, Arr1<double>& foff, const KernelTalk& talk, F21Form form,
                    std::int64_t panel, std::int64_t inplace) {
  // check inputs
  const std::int64_t n = f.neqns;
  if (n <= 0) return {};
  panel = std::max<std::int64_t>(1, panel);
  if (AdResult st = check_arrays(f, fdia, foff); !st.ok()) return st;

  // set up: work blocks sized once for the largest node
  supernode_partition(f, f.part);
  const Arr1<std::int32_t>& inode = f.part.inode;
  const std::int64_t nnode = f.part.nnode;
  std::int64_t mmx = 0, nmx = 0, nmmx = 0, npmx = 0;
  for (std::int64_t k = 1; k <= nnode; ++k) {
    std::int64_t mm = inode(k) - inode(k + 1), nb = f.count(inode(k));
    if (in_place_node(inode(k + 1) + 1, inode(k), nb, inplace)) {
      npmx = std::max(npmx, mm * panel);
      continue;
    }
    mmx = std::max(mmx, mm);
    nmx = std::max(nmx, nb);
    nmmx = std::max(nmmx, nb * mm);
  }
  NodePartition::NodeWork& w = f.part.work;
  grow_work(w.t, std::max(mmx * mmx, npmx));
  grow_work(w.g, std::max(mmx * mmx, npmx));
  grow_work(w.s21, nmmx);
  grow_work(w.f21, nmmx);
  grow_work(w.pos, nmx);
  grow_work(w.s22, npmx);
  if (form == F21Form::Dense) {
    try {
      grow_work(w.s22, nmx * std::min(nmx, panel));
    } catch (const std::bad_alloc&) {
      form = F21Form::Sparse;
    }
  }
  Factor adj = adjoint_view(f, fdia, foff);
  std::vector<std::int32_t> node_last;
  sweep_node_last(f, node_last);
  NodeRows rows;
  rows.alloc(n);
  const double* fo = foff.data();
  const double* fd = fdia.data();

  // compute: from node 1, which holds the right-hand-side row, towards
  // column 1; every row below a node belongs to an earlier node
  PhaseProgress progress(kDerivPhase, talk.terse);
  for (std::int64_t k = 1; k <= nnode; ++k) {
    const std::int64_t icol1 = inode(k + 1) + 1, icol2 = inode(k), mm = icol2 - icol1 + 1;
    progress.at(k, nnode, "node");
    rows.gather(f, icol1, icol2, n + 1);
    const std::int64_t n21 = rows.n;
    if (in_place_node(icol1, icol2, n21, inplace)) {
      rows.clear();
      sweep_in_place(f, adj, icol1, icol2, panel, w);
      continue;
    }
    // rows past the last column's (a pattern that is not closed) grow them
    const std::int32_t* kv = rows.kvec.data();
    double* t = grow_work(w.t, mm * mm);
    double* g = grow_work(w.g, mm * mm);
    double* s21 = grow_work(w.s21, n21 * mm);
    double* f21 = grow_work(w.f21, n21 * mm);
    std::int64_t* ps = grow_work(w.pos, n21);
    const int imm = static_cast<int>(mm), in = static_cast<int>(n21);

    // gather L and the seeds of the node's columns
    gather_node(f, icol1, icol2, n + 1, rows, t, s21);
    gather_node(adj, icol1, icol2, n + 1, rows, g, f21);

    // the rows below the node: F21 = (seed21 - S22 L21) inv(L11), then
    // their terms in the node's own adjoints
    if (n21 > 0) {
      double* z = nullptr;
      if (form == F21Form::Dense) {
        try {
          z = grow_work(w.s22, n21 * std::min(n21, panel));
        } catch (const std::bad_alloc&) {
          form = F21Form::Sparse;
        }
      }
      if (form == F21Form::Dense) {
        sweep_rows_product(f, node_last, fd, fo, kv, n21, imm, s21, f21, panel, z, ps);
        apply_below(in, imm, nullptr, in, s21, in, f21, in, t, imm, g, imm);
      } else {
        for (std::int64_t p = 0; p < n21; ++p) {
          const std::int32_t a = kv[p];
          const double two_g = 2.0 * fd[a - 1];
          for (std::int64_t c = 0; c < mm; ++c) f21[p + c * n21] -= two_g * s21[p + c * n21];
          column_positions(f, a, kv + p + 1, n21 - p - 1, ps);
          for (std::int64_t m = 0; m < n21 - p - 1; ++m) {
            if (ps[m] < 0) continue;
            const std::int64_t q = p + 1 + m;
            const double gv = fo[ps[m]];
            for (std::int64_t c = 0; c < mm; ++c) {
              f21[p + c * n21] -= gv * s21[q + c * n21];
              f21[q + c * n21] -= gv * s21[p + c * n21];
            }
          }
        }
        apply_below(in, imm, nullptr, in, s21, in, f21, in, t, imm, g, imm);
      }
    }

    // the columns inside the node
    sweep_block(imm, t, imm, g, imm);

    // write the node's adjoints back
    scatter_node(adj, icol1, icol2, n + 1, rows, g, f21, 1.0);
    rows.clear();
  }
  return {};
}

}  // namespace zl

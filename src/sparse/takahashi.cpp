#include "sparse/takahashi.h"

#include <algorithm>
#include <new>

#include "dense/blaslapack.h"
#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "sparse/backsolve.h"
#include "sparse/factorise.h"

namespace zl {

namespace {

void begin_lines(const KernelTalk& talk) {
  zlmtimes(0, 0, "");
  if (talk.details) io::screen(fmt::free("BEGIN sparse matrix inversion", cpu_seconds()));
}

void end_lines(const KernelTalk& talk) {
  if (talk.print_times || talk.verbose) zlmtimes(2, 0, "Takaha-inv");
}

// invert_in_place: the inverse elements of the node of columns
// icol1..icol2 (no rows below it but the right-hand-side row, whose
// entries keep their values) in its own storage, by panels of w columns
// from the last.  A panel's rows below it are the node's later columns,
// whose inverse elements Z22 are final: S21 = L21 inv(L11), F21 = Z22
// S21 with Z22 gathered a panel at a time, Z11 = inv(L11 L11') + F21'
// S21, Z21 = -F21, as for any node.  The work blocks (t, f21 and s22 of
// work) are the node's rows by w.  Fails as the node's dpotri would, the
// code counted from the node's first column.
FactResult invert_in_place(Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t w,
                           NodePartition::NodeWork& work) {
  const std::int64_t mm = icol2 - icol1 + 1;
  double* t = grow_work(work.t, mm * w);
  double* fz = grow_work(work.f21, mm * w);
  double* zq = grow_work(work.s22, mm * w);
  for (std::int64_t c1 = mm; c1 > 0; c1 -= w) {
    const std::int64_t c0 = std::max<std::int64_t>(0, c1 - w), pw = c1 - c0, ld = mm - c0, r = mm - c1;
    const int ipw = static_cast<int>(pw), ild = static_cast<int>(ld), ir = static_cast<int>(r);
    node_panel_gather(f, icol1, icol2, c0, c1, 1.0, t);
    double* s21 = t + pw;
    if (ir > 0) lapack::dtrsm('R', 'L', 'N', 'N', ir, ipw, 1.0, t, ild, s21, ild);
    if (int info = lapack::dpotri('L', ipw, t, ild); info != 0) {
      FactResult st;
      st.status = FactStatus::Dpotri;
      st.code = info + c0;
      return st;
    }
    if (ir > 0) {
      // fz = Z22 S21 (r by pw, leading dimension r), Z22 by panels of its
      // columns; the first panel's two calls write all of fz (its rows and
      // those below), so fz is never cleared
      for (std::int64_t q0 = c1; q0 < mm; q0 += w) {
        const std::int64_t q1 = std::min(mm, q0 + w), qw = q1 - q0, ldq = mm - q0;
        const int iqw = static_cast<int>(qw), ildq = static_cast<int>(ldq), below = ildq - iqw;
        const double keep = q0 == c1 ? 0.0 : 1.0;
        node_panel_gather(f, icol1, icol2, q0, q1, 1.0, zq);
        const double* sq = s21 + (q0 - c1);
        double* fq = fz + (q0 - c1);
        lapack::dsymm('L', 'L', iqw, ipw, 1.0, zq, ildq, sq, ild, keep, fq, ir);
        if (below > 0) {
          lapack::dgemm('N', 'N', below, ipw, iqw, 1.0, zq + qw, ildq, sq, ild, keep, fq + qw, ir);
          lapack::dgemm('T', 'N', iqw, ipw, below, 1.0, zq + qw, ildq, sq + qw, ild, 1.0, fq, ir);
        }
      }
      lapack::dgemm('T', 'N', ipw, ipw, ir, 1.0, fz, ir, s21, ild, 1.0, t, ild);
      for (std::int64_t c = 0; c < pw; ++c)
        for (std::int64_t i = 0; i < r; ++i) s21[i + c * ld] = -fz[i + c * r];
    }
    node_panel_scatter(f, icol1, icol2, c0, c1, t);
  }
  return {};
}

// inv_lower_product: t += a' b on the lower triangle of t (m by m,
// leading dimension m), a and b k by m (leading dimension k), a' b
// symmetric.  Only the lower triangle is read later, and a large node's
// upper half would cost as much as the lower: columns in blocks of w, each
// from its diagonal block down, so the waste is the upper halves of the
// diagonal blocks.  The upper triangle is left partly updated.
void inv_lower_product(int m, int k, const double* a, const double* b, double* t, std::int64_t w) {
  if (m <= 2 * w) {
    lapack::dgemm('T', 'N', m, m, k, 1.0, a, k, b, k, 1.0, t, m);
    return;
  }
  for (std::int64_t j0 = 0; j0 < m; j0 += w) {
    const int jw = static_cast<int>(std::min<std::int64_t>(w, m - j0)), rows = m - static_cast<int>(j0);
    lapack::dgemm('T', 'N', rows, jw, k, 1.0, a + j0 * k, k, b + j0 * k, k, 1.0, t + j0 + j0 * m, m);
  }
}

}  // namespace

void chol2ldl(Factor& f) {
  double* x = f.xspars.data();
  for (std::int64_t j = 1; j <= f.neqns; ++j) {
    double d = f.dia(j);
    f.dia(j) = d * d;
    double rd = 1.0 / d;
    std::int64_t v0 = f.val0(j), cnt = f.count(j);
    for (std::int64_t t = 0; t < cnt; ++t) x[v0 + t] *= rd;
  }
}

void backsol_ldl(const Factor& f, Arr1<double>& solns) {
  const std::int64_t neqns = f.neqns;
  if (!solns.allocated() || solns.lo() != 0 || solns.hi() != neqns) solns.alloc("SOLNS", 0, neqns);
  solns.fill(0.0);
  double* b = solns.data();
  const double* x = f.xspars.data();
  const std::int32_t* sub = f.nzsub.data();
  for (std::int64_t irow = neqns - 1; irow >= 1; --irow) {
    std::int64_t cnt = f.count(irow);
    if (cnt == 0) continue;
    std::int64_t v0 = f.val0(irow), s0 = f.sub0(irow);
    double s = 0.0;
    for (std::int64_t t = 0; t < cnt; ++t) {
      std::int32_t r = sub[s0 + t];
      s += r == neqns ? x[v0 + t] : -x[v0 + t] * b[r];
    }
    b[irow] = s;
  }
}

void takaha_inverse(Factor& f, Arr1<double>& solns, const KernelTalk& talk) {
  // set up
  const std::int64_t neqns = f.neqns;
  begin_lines(talk);
  chol2ldl(f);
  backsol_ldl(f, solns);
  std::vector<double> qq(static_cast<std::size_t>(neqns) + 1), temp(static_cast<std::size_t>(neqns) + 1);
  std::vector<std::int32_t> ivec(static_cast<std::size_t>(neqns) + 1), jvec(static_cast<std::size_t>(neqns) + 1, 0);
  double* x = f.xspars.data();
  double* d = f.dia.data();
  const std::int32_t* sub = f.nzsub.data();

  // compute: columns from the last equation backwards; every element a
  // column needs lies in later rows and columns and is already Z
  PhaseProgress progress(kInversePhase, talk.terse || talk.details);
  for (std::int64_t irow = neqns - 1; irow >= 1; --irow) {
    if (irow < neqns - 1 && talk.details && irow % 5000 == 0)
      io::screen(fmt::free("SparseInv", irow, neqns - 1, cpu_seconds()));
    progress.at(neqns - irow, neqns - 1, "row");
    d[irow - 1] = 1.0 / d[irow - 1];
    std::int64_t cnt = f.count(irow), v0 = f.val0(irow), s0 = f.sub0(irow), n = 0;
    for (std::int64_t t = 0; t < cnt && sub[s0 + t] < neqns; ++t) {
      ivec[++n] = sub[s0 + t];
      jvec[sub[s0 + t]] = static_cast<std::int32_t>(n);
      temp[n] = x[v0 + t];
      qq[n] = 0.0;
    }
    if (n == 0) continue;
    const std::int32_t last = ivec[n];
    for (std::int64_t k = 1; k <= n; ++k) {
      std::int32_t jrow = ivec[k];
      double r = temp[k], qx = r * d[jrow - 1];
      std::int64_t jc = f.count(jrow), jv0 = f.val0(jrow), js0 = f.sub0(jrow);
      for (std::int64_t t = 0; t < jc; ++t) {
        std::int32_t row = sub[js0 + t];
        if (row > last) break;
        std::int32_t m = jvec[row];
        if (m > 0) {
          double xv = x[jv0 + t];
          qq[m] += xv * r;
          qx += xv * temp[m];
        }
      }
      qq[k] += qx;
    }
    double dot = 0.0;
    for (std::int64_t m = 1; m <= n; ++m) {
      x[v0 + m - 1] = -qq[m];
      dot += qq[m] * temp[m];
      jvec[ivec[m]] = 0;
    }
    d[irow - 1] += dot;
  }
  end_lines(talk);
}

FactResult takainv_nodes(Factor& f, Arr1<double>& solns, const KernelTalk& talk, F21Form form,
                         std::int64_t panel, std::int64_t inplace) {
  // set up
  const std::int64_t neqns = f.neqns;
  panel = std::max<std::int64_t>(1, panel);
  begin_lines(talk);
  mmm_backsolve(f, solns);
  if (neqns <= 1) {
    end_lines(talk);
    return {};
  }
  supernode_partition(f, f.part);
  const Arr1<std::int32_t>& inode = f.part.inode;
  const std::int64_t nnode = f.part.nnode;
  const std::int32_t* sub = f.nzsub.data();
  double* x = f.xspars.data();
  double* d = f.dia.data();

  // work blocks sized once for the largest node; the right-hand-side row
  // never enters a block
  std::int64_t mmx = 0, nmx = 0, nmmx = 0, npmx = 0;
  for (std::int64_t k = 1; k <= nnode; ++k) {
    std::int64_t icol2 = std::min<std::int64_t>(neqns - 1, inode(k)), mm = icol2 - inode(k + 1);
    if (mm <= 0) continue;
    std::int64_t cnt = f.count(icol2);
    std::int64_t n = cnt > 0 && sub[f.sub0(icol2) + cnt - 1] == neqns ? cnt - 1 : cnt;
    if (in_place_node(icol2 - mm + 1, icol2, n, inplace)) {
      npmx = std::max(npmx, mm * panel);
      continue;
    }
    mmx = std::max(mmx, mm);
    nmx = std::max(nmx, n);
    nmmx = std::max(nmmx, n * mm);
  }
  NodePartition::NodeWork& w = f.part.work;
  grow_work(w.t, std::max(mmx * mmx, npmx));
  grow_work(w.s21, nmmx);
  grow_work(w.f21, std::max(nmmx, npmx));
  grow_work(w.pos, nmx);
  grow_work(w.s22, npmx);
  std::vector<double> rr, qx;
  if (form == F21Form::Dense) {
    try {
      grow_work(w.s22, nmx * std::min(nmx, panel));
    } catch (const std::bad_alloc&) {
      form = F21Form::Sparse;
    }
  }
  if (form == F21Form::Sparse) {
    rr.resize(static_cast<std::size_t>(mmx));
    qx.resize(static_cast<std::size_t>(mmx));
  }
  NodeRows rows;
  rows.alloc(neqns);

  // compute: from node 1 towards column 1
  PhaseProgress progress(kInversePhase, talk.terse);
  for (std::int64_t k = 1; k <= nnode; ++k) {
    progress.at(k, nnode, "node");
    const std::int64_t icol1 = inode(k + 1) + 1, icol2 = std::min<std::int64_t>(neqns - 1, inode(k));
    const std::int64_t mm = icol2 - icol1 + 1;
    if (mm <= 0) continue;  // the right-hand-side row alone
    rows.gather(f, icol1, icol2, neqns);
    const std::int64_t n21 = rows.n;
    if (in_place_node(icol1, icol2, n21, inplace)) {
      rows.clear();
      if (FactResult st = invert_in_place(f, icol1, icol2, panel, w); !st.ok()) return st;
      continue;
    }
    // rows past the last column's (a pattern that is not closed) grow them
    const std::int32_t* kv = rows.kvec.data();
    double* t = grow_work(w.t, mm * mm);
    double* s21 = grow_work(w.s21, n21 * mm);
    double* f21 = grow_work(w.f21, n21 * mm);
    std::int64_t* ps = grow_work(w.pos, n21);
    const int imm = static_cast<int>(mm), in = static_cast<int>(n21);

    // gather L11 and L21
    gather_node(f, icol1, icol2, neqns, rows, t, s21);

    // S21 = L21 inv(L11), ttt2 = inv(L11 L11')
    if (n21 > 0) lapack::dtrsm('R', 'L', 'N', 'N', in, imm, 1.0, t, imm, s21, in);
    int info = lapack::dpotri('L', imm, t, imm);
    if (info != 0) {
      rows.clear();
      FactResult st;
      st.status = FactStatus::Dpotri;
      st.code = info;
      return st;
    }

    if (n21 > 0) {
      // F21 = Z22 S21, Z22 the block of Z on the node's rows
      if (form == F21Form::Dense) {
        double* z22 = grow_work(w.s22, n21 * std::min(n21, panel));
        node_sym_product(f, d, 1.0, x, kv, n21, imm, 1.0, s21, in, 0.0, f21, in, panel, z22, ps);
      } else {
        std::fill(f21, f21 + n21 * mm, 0.0);
        for (std::int64_t p = 0; p < n21; ++p) {
          const std::int32_t jrow = kv[p];
          for (std::int64_t c = 0; c < mm; ++c) {
            rr[c] = s21[p + c * n21];
            qx[c] = d[jrow - 1] * rr[c];
          }
          column_positions(f, jrow, kv + p + 1, n21 - p - 1, ps);
          for (std::int64_t m = 0; m < n21 - p - 1; ++m) {
            if (ps[m] < 0) continue;
            std::int64_t q = p + 1 + m;
            double xv = x[ps[m]];
            for (std::int64_t c = 0; c < mm; ++c) {
              f21[q + c * n21] += xv * rr[c];
              qx[c] += xv * s21[q + c * n21];
            }
          }
          for (std::int64_t c = 0; c < mm; ++c) f21[p + c * n21] += qx[c];
        }
      }
      // Z11 = inv(L11 L11') + F21' S21; Z21 = -F21
      inv_lower_product(imm, in, f21, s21, t, panel);
    }

    // write the node back; the right-hand-side entries keep their values
    scatter_node(f, icol1, icol2, neqns, rows, t, f21, -1.0);
    rows.clear();
  }
  end_lines(talk);
  return {};
}

}  // namespace zl

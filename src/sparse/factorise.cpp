#include "sparse/factorise.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/blaslapack.h"
#include "io/fmt.h"
#include "sparse/ggsfct.h"

namespace zl {

void supernode_partition(const Factor& f, NodePartition& part) {
  // set up
  const std::int64_t neqns = f.neqns;
  if (!part.inode.allocated() || part.inode.size() != neqns + 1) part.inode.alloc("INODE", 1, neqns + 1, 0);
  const std::int32_t* sub = f.nzsub.data();
  std::int64_t ilast = neqns;
  std::int32_t nnode = 0;

  // compute: a column joins when its first ilast-I subscripts are the rows
  // I+1 .. ilast, which for distinct ascending subscripts means that
  // ilast-I of them are at most ilast: as they ascend, that the last of
  // them is (one look a column, not a scan of the node's rows)
  for (std::int64_t i = neqns - 1; i >= 1; --i) {
    const std::int64_t cnt = f.count(i), need = ilast - i;
    const bool joins = need <= cnt && sub[f.sub0(i) + need - 1] <= ilast;
    if (!joins) {
      part.inode(++nnode) = static_cast<std::int32_t>(ilast);
      ilast = i;
    }
  }
  if (neqns >= 1) part.inode(++nnode) = static_cast<std::int32_t>(ilast);
  part.inode(nnode + 1) = 0;
  part.nnode = nnode;
}

std::vector<std::string> node_report_lines(const NodePartition& part, std::int64_t neqns, bool verbose) {
  std::vector<std::string> lines;
  if (verbose) {
    std::map<std::int64_t, std::int64_t> by_size;
    for (std::int64_t k = 1; k <= part.nnode; ++k) ++by_size[part.inode(k) - part.inode(k + 1)];
    for (auto [size, num] : by_size) lines.push_back(fmt::free(size, num));
  }
  lines.push_back(fmt::free("no. of rows =", neqns, " no. of nodes =", part.nnode));
  return lines;
}

DenseBlockChoice dense_block_rows(const Factor& f, double denseprop, std::int64_t maxdense) {
  DenseBlockChoice ch;
  if (!(denseprop > 0.0)) return ch;
  const std::int64_t neqns = f.neqns;
  std::int64_t ii = 0;
  for (std::int64_t i = neqns - 1; i >= 1; --i) {
    double xx = 100.0 * static_cast<double>(f.count(i)) / static_cast<double>(neqns - i);
    if (xx < denseprop) {
      ii = i;
      break;
    }
  }
  ch.shown = std::min({neqns - ii, maxdense, neqns});
  ch.mmdense = ch.shown < 10 ? 0 : ch.shown;
  return ch;
}

namespace {

// factorise_in_place: the node of columns icol1..icol2 (no rows below it,
// every earlier node's update already subtracted) factorised in its own
// storage, right-looking by panels of w columns: a panel is gathered,
// factorised (dpotrf, dtrsm) and written back, then its update is
// subtracted from each later panel, gathered and written back in turn.
// The two work blocks are mm by w.  Fails as the node's dpotrf would, the
// code counted from the node's first column.
FactResult factorise_in_place(Factor& f, std::int64_t icol1, std::int64_t icol2, std::int64_t w,
                              NodePartition::NodeWork& work) {
  const std::int64_t mm = icol2 - icol1 + 1;
  double* p = grow_work(work.s21, mm * w);
  double* q = grow_work(work.s22, mm * w);
  for (std::int64_t c0 = 0; c0 < mm; c0 += w) {
    const std::int64_t c1 = std::min(mm, c0 + w), pw = c1 - c0, ld = mm - c0;
    const int ipw = static_cast<int>(pw), ild = static_cast<int>(ld), ir = static_cast<int>(ld - pw);
    node_panel_gather(f, icol1, icol2, c0, c1, 1.0, p);
    if (int info = lapack::dpotrf('L', ipw, p, ild); info != 0) {
      FactResult st;
      st.status = FactStatus::Dpotrf;
      st.code = info + c0;
      st.row = icol1 + c0 + info - 1;
      return st;
    }
    if (ir > 0) lapack::dtrsm('R', 'L', 'T', 'N', ir, ipw, 1.0, p, ild, p + pw, ild);
    node_panel_scatter(f, icol1, icol2, c0, c1, p);
    // the panel's update of the later columns, C C' with C = p(pw.., :)
    for (std::int64_t q0 = c1; q0 < mm; q0 += w) {
      const std::int64_t q1 = std::min(mm, q0 + w), qw = q1 - q0, ldq = mm - q0;
      const int iqw = static_cast<int>(qw), ildq = static_cast<int>(ldq);
      const double* cq = p + (q0 - c0);
      node_panel_gather(f, icol1, icol2, q0, q1, 1.0, q);
      lapack::dsyrk('L', 'N', iqw, ipw, -1.0, cq, ild, 1.0, q, ildq);
      if (ldq > qw)
        lapack::dgemm('N', 'T', ildq - iqw, iqw, ipw, -1.0, cq + qw, ild, cq, ild, 1.0, q + qw, ildq);
      node_panel_scatter(f, icol1, icol2, q0, q1, q);
    }
  }
  return {};
}

}  // namespace

FactResult xjgsfct_nodes(Factor& f, std::int64_t panel, std::int64_t inplace, const char* phase) {
  // check inputs
  const std::int64_t neqns = f.neqns;
  if (neqns <= 0) return {};
  panel = std::max<std::int64_t>(1, panel);

  // set up
  if (f.ttt2.allocated()) f.ttt2.dealloc();
  supernode_partition(f, f.part);
  const Arr1<std::int32_t>& inode = f.part.inode;
  const std::int64_t nnode = f.part.nnode;
  // work blocks of the largest node, kept in the partition between calls
  NodePartition::NodeWork& w = f.part.work;
  {
    std::int64_t mmx = 0, nmx = 0, nmmx = 0;
    for (std::int64_t k = 1; k <= nnode; ++k) {
      std::int64_t mm = inode(k) - inode(k + 1), n = f.count(inode(k));
      if (in_place_node(inode(k + 1) + 1, inode(k), n, inplace)) {
        nmmx = std::max(nmmx, mm * panel);
        nmx = std::max(nmx, mm);
        continue;
      }
      mmx = std::max(mmx, mm);
      nmx = std::max(nmx, n);
      nmmx = std::max(nmmx, n * mm);
    }
    grow_work(w.t, mmx * mmx);
    grow_work(w.s21, nmmx);
    grow_work(w.s22, nmx * std::min(nmx, panel));
    grow_work(w.pos, nmx);
  }
  NodeRows rows;
  rows.alloc(neqns);
  double* x = f.xspars.data();
  double* d = f.dia.data();

  // compute: nodes in increasing column order
  PhaseProgress progress(phase != nullptr ? phase : "", phase == nullptr);
  for (std::int64_t k = nnode; k >= 1; --k) {
    const std::int64_t icol1 = inode(k + 1) + 1, icol2 = inode(k), mm = icol2 - icol1 + 1;
    progress.at(nnode - k + 1, nnode, "node");
    rows.gather(f, icol1, icol2, neqns + 1);
    const std::int64_t n = rows.n;
    const std::int32_t* kv = rows.kvec.data();
    if (in_place_node(icol1, icol2, n, inplace)) {
      rows.clear();
      if (FactResult st = factorise_in_place(f, icol1, icol2, panel, w); !st.ok()) return st;
      continue;
    }
    // rows past the last column's (a pattern that is not closed) grow them
    double* t = grow_work(w.t, mm * mm);
    double* s21 = grow_work(w.s21, n * mm);
    double* s22 = grow_work(w.s22, n * std::min(n, panel));
    std::int64_t* pos = grow_work(w.pos, n);

    // gather the diagonal block (full in the pattern) and the panel
    gather_node(f, icol1, icol2, neqns + 1, rows, t, s21);

    // factorise the node
    const int imm = static_cast<int>(mm), in = static_cast<int>(n);
    int info = lapack::dpotrf('L', imm, t, imm);
    if (info != 0) {
      rows.clear();
      FactResult st;
      st.status = FactStatus::Dpotrf;
      st.code = info;
      st.row = icol1 + info - 1;
      return st;
    }
    if (n > 0) {
      lapack::dtrsm('R', 'L', 'T', 'N', in, imm, 1.0, t, imm, s21, in);
      // the update L21 L21' in panels of at most `panel` of its columns,
      // each subtracted from the later columns, at the places of the
      // node's rows within each target column, as soon as it is formed:
      // the work block is n by the panel, never n by n
      for (std::int64_t p0 = 0; p0 < n; p0 += panel) {
        const std::int64_t nw = std::min(panel, n - p0), nr = n - p0;
        const int inw = static_cast<int>(nw), inr = static_cast<int>(nr);
        lapack::dsyrk('L', 'N', inw, imm, 1.0, s21 + p0, in, 0.0, s22, inr);
        if (nr > nw)
          lapack::dgemm('N', 'T', inr - inw, inw, imm, 1.0, s21 + p0 + nw, in, s21 + p0, in, 0.0, s22 + nw, inr);
        for (std::int64_t i = p0; i < p0 + nw; ++i) {
          const std::int32_t jrow = kv[i];
          const double* u = s22 + (i - p0) * nr + (i - p0);  // u[q]: rows i+q of the update in column i
          d[jrow - 1] -= u[0];
          column_positions(f, jrow, kv + i + 1, n - i - 1, pos);
          for (std::int64_t m = 0; m < n - i - 1; ++m)
            if (pos[m] >= 0) x[pos[m]] -= u[1 + m];
        }
      }
    }

    // write the node back
    scatter_node(f, icol1, icol2, neqns + 1, rows, t, s21, 1.0);
    rows.clear();
  }
  return {};
}

double log_det_equations(const Factor& f, double zero) {
  // compute: the rows clear of zero as it stands, which are all of them
  // in the common case
  const std::int64_t n = f.neqns - 1;
  const double* d = f.dia.data();
  double sum = 0.0;
  bool small = false;
  for (std::int64_t i = 0; i < n; ++i) {
    if (d[i] > zero)
      sum += std::log(d[i]);
    else
      small = true;
  }
  if (!small) return 2.0 * sum;

  // compute: the matrix's diagonal, L L', of the rows of the equations,
  // from the off-diagonal part of their rows of L (one pass over the
  // factor, only where some diagonal is not above zero)
  std::vector<double> c(static_cast<std::size_t>(n), 0.0);
  const std::int32_t* sub = f.nzsub.data();
  const double* x = f.xspars.data();
  for (std::int64_t k = 1; k <= n; ++k) {
    const std::int64_t cnt = f.count(k), v0 = f.val0(k), s0 = f.sub0(k);
    for (std::int64_t t = 0; t < cnt; ++t) {
      const std::int32_t r = sub[s0 + t];
      if (r <= n) c[static_cast<std::size_t>(r - 1)] += x[v0 + t] * x[v0 + t];
    }
  }

  // compute: those rows judged on their own scale below 1
  for (std::int64_t i = 0; i < n; ++i) {
    if (d[i] > zero) continue;
    const double cii = c[static_cast<std::size_t>(i)] + d[i] * d[i];
    if (d[i] > zero * std::sqrt(std::min(1.0, cii))) sum += std::log(d[i]);
  }
  return 2.0 * sum;
}

FactResult factorise_mmm_core(Factor& f, const FactSettings& s, double& detc, double& ypy) {
  // check inputs
  const std::int64_t neqns = f.neqns;
  if (neqns <= 0) return {};

  // compute: the factor
  FactResult st;
  if (s.supernode) {
    st = xjgsfct_nodes(f, kUpdatePanel, kInPlaceNode, s.talk.terse ? nullptr : kFactorPhase);
    f.part.mmdense = s.denseprop > 0.0 ? f.part.inode(1) - f.part.inode(2) : 0;
  } else {
    f.part.mmdense = static_cast<std::int32_t>(dense_block_rows(f, s.denseprop, s.maxdense).mmdense);
    st = ggsfct(f, f.part.mmdense, s.zero, s.talk);
  }
  if (!st.ok()) return st;

  // write: log determinant of the coefficient matrix and y'Py
  detc = log_det_equations(f, s.zero);
  ypy = f.dia(neqns) * f.dia(neqns);
  return st;
}

}  // namespace zl

// The estimates and the inverse information of the sampling run on both
// scales: the matrices of "BestPoint" with their eigenvalues, the inverse
// AI matrix of the covariance components and the pseudo-inverse of that of
// the parameters, with the parameters of the best point.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/aiforms.h"
#include "covariance/cholesky.h"
#include "covariance/transforms.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "output/apprxaicovs.h"
#include "simulation/samplerun.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"

namespace zl::sample_aimatrix_detail {

// ---- the estimates on both scales ----------------------------------------------------------

namespace {

// Matrix k of "BestPoint" (model.cov) cannot be the estimate of an
// analysis: the run stops naming it, what it holds and what to do.
[[noreturn]] void best_matrix_refused(int k, const std::string& what) {
  const std::string best = fmt::trimmed(filenames.bestfile);
  errl_set(1, fmt::free("\"" + best + "\": " + ai_matrix_label(k) + " is no estimate of a covariance matrix"));
  errl_set(2, fmt::free(what));
  errl_set(3, fmt::free(" ... --sample needs the \"" + best + "\" of the AI-REML run that wrote the AI files;"));
  errl_set(4, fmt::free("     run it again, or continue it (-c), to write the three files anew: no samples drawn"));
  stop_with_errlines(4);
}

// The parameter vector of the best point in the forms, log diagonals and
// pivot orders of the analysis that wrote "AvInfoParms": the bookkeeping
// (names, positions) comes from the forward transform, and the values of
// each Cholesky factor are taken in the pivot order read, so that they are
// the parameters the information matrix belongs to.  No positive pivot is
// repaired: the analysis's factor diagonals may lie far below the floor of
// starting values (a pivot near 1e-4 is common at a correlation near 1),
// and a raised pivot would centre the samples on another matrix than the
// estimates.  Only a pivot that no positive definite "BestPoint" can give
// is repaired, and that repair is reported.
void best_point_parameters(SampleRun& w) {
  // set up: the arrays of the parameter vector
  auto& e = estimates;
  const int n = e.nparm, krand = w.krand, mfit = w.mfit;
  size_parvec(n, mfit, krand, 1);
  const Arr1<int> logs_read = e.logdiagonals;
  const Arr2<int> order_read = e.index;

  // compute: the forward transform, matrix by matrix
  e.mestep = 1;
  int pos = 0;
  for (const int k : list_matrices()) {
    if (k == w.jrand) w.lbegin = pos;
    const int p0 = pos;
    transform_covs(k, pos, false, false);
    const bool chol_form = factor_form(e.para_form(k));
    if (!chol_form || model.diagonal(k)) continue;
    const int kk = model.kkfit(k), kr = model.krfit(k);
    std::vector<double> ww(static_cast<std::size_t>(kk) * (kk + 1) / 2);
    for (std::size_t ij = 0; ij < ww.size(); ++ij) ww[ij] = model.cov(static_cast<std::int64_t>(ij) + 1, k);
    std::vector<int> order(static_cast<std::size_t>(kk));
    for (int r = 1; r <= kk; ++r) order[static_cast<std::size_t>(r - 1)] = order_read(r, k);
    CholSettings s;
    s.reorder = false;
    s.neworder = false;
    int ld = logs_read(k);
    const CholReport rep = cholesky(ww.data(), std::numeric_limits<double>::min(), kk, kr, -1, order.data(), ld, s);
    for (const PivotNote& note : rep.notes)
      if (const int last = cholesky_lines(note, fmt::trimmed(model.krandom(k)), kk, 0.0); last > 0)
        write_errlines(1, last, note.action == PivotAction::Negative);
    int p = p0;
    for (int i = 1; i <= kr; ++i)
      for (int j = i; j <= kk; ++j) {
        if (!peq_element(k, i, j)) continue;
        double x = ww[static_cast<std::size_t>(ihmssf(order[static_cast<std::size_t>(i - 1)], order[static_cast<std::size_t>(j - 1)], kk) - 1)];
        if (i == j && logs_read(k)) x = std::log(x);
        e.parvec(++p) = x;
        e.parlogs(p) = i == j && logs_read(k);
      }
    e.logdiagonals(k) = logs_read(k);
    for (int r = 1; r <= kk; ++r) e.index(r, k) = order_read(r, k);
  }
}

// The eigenvalues of the parameter-scale AI matrix as read, over the
// parameters that were estimated (w.eig2, largest first), with the largest,
// the smallest and their ratio, the condition number.  A parameter the
// analysis held (a covariance held at zero, a fixed value) has a row of 0
// in the file: counted, its eigenvalue 0 would make the condition number
// infinite whatever the information on the others.  Its number goes to
// w.held.
void estimated_spectrum(SampleRun& w) {
  // set up: the rows of 0
  const int n = estimates.nparm;
  auto at = [&](int i, int j) { return w.aihalf[static_cast<std::size_t>(ihmssf(i, j, n) - 1)]; };
  std::vector<int> kept;
  w.held.clear();
  for (int i = 1; i <= n; ++i) {
    bool zero = true;
    for (int j = 1; j <= n && zero; ++j) zero = at(i, j) == 0.0;
    (zero ? w.held : kept).push_back(i);
  }
  if (kept.empty()) {
    // nothing estimated: the spectrum of the whole matrix, all zeros
    kept = w.held;
    w.held.clear();
  }

  // compute: the block of the rows kept, half-stored
  const int m = static_cast<int>(kept.size());
  std::vector<double> block(static_cast<std::size_t>(m) * (m + 1) / 2), vv(static_cast<std::size_t>(m) * m);
  for (int a = 1; a <= m; ++a)
    for (int b = a; b <= m; ++b)
      block[static_cast<std::size_t>(ihmssf(a, b, m) - 1)] =
          at(kept[static_cast<std::size_t>(a - 1)], kept[static_cast<std::size_t>(b - 1)]);
  w.eig2.assign(static_cast<std::size_t>(m), 0.0);
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est = eigem(block.data(), w.eig2.data(), numbers.zero, numbers.eigzer, es, m, vv.data(), m, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, m);

  // write
  w.orgmax = w.eig2.front();
  w.orgmin = w.eig2.back();
  w.conorg = w.orgmax / w.orgmin;
}

// components_without_error: the components (of the list, 1..nsigs) that
// the summary of the estimates gives no sampling error, by its own
// decision (separate_components) on the matrix of "AvInfoCovs" in
// w.aicovs, whose rows of the components without information it clears;
// the screen and the log name those of the components sampled.  The rows
// of 0 in the file are held: not estimated, kept by every sample anyway.
std::vector<int> components_without_error(SampleRun& w) {
  // set up: the rows of 0
  const int n = estimates.nsigs;
  std::vector<char> zero_row(static_cast<std::size_t>(n) + 1, 1);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n && zero_row[static_cast<std::size_t>(i)]; ++j)
      zero_row[static_cast<std::size_t>(i)] = w.aicovs[static_cast<std::size_t>(ihmssf(std::min(i, j), std::max(i, j), n) - 1)] == 0.0;
  auto held = [&](int c) { return c >= 1 && c <= n && zero_row[static_cast<std::size_t>(c)] != 0; };

  // compute
  const AiSeparation sep = separate_components(w.aicovs, n, numbers.zero, held);
  std::vector<int> out;
  for (int c = 1; c <= n; ++c)
    if (!held(c) && !sep.apart(c)) out.push_back(c);

  // write: those of the components sampled
  int k = 0;
  for (const int c : out)
    if (c > w.jbegin && c <= w.jbegin + w.lsigs && k < 120)
      errl_set(++k + 2, fmt::X(4) + fmt::trimmed(estimates.covnames(c)) + " (no." + fmt::I(c, 4) + ")");
  if (k > 0) {
    errl_set(1, fmt::free("The average information matrix cannot separate these components: they have no"));
    errl_set(2, fmt::free("sampling errors (as in \"SumEstimates.out\") and keep their estimates in every sample:"));
    write_errlines(1, k + 2, false);
  }
  return out;
}

}  // namespace

// A value no covariance matrix of estimates holds (as a file damaged or
// written by hand may give) would fail the eigen-decomposition of its
// matrix, or fill the summary with values that say nothing.
void best_values_in_range(const SampleRun& w) {
  for (int k = 0; k <= w.krand; ++k) {
    const int n = model.kkfit(k) * (model.kkfit(k) + 1) / 2;
    for (int c = 1; c <= n; ++c)
      if (std::fabs(model.cov(c, k)) > io::kLargestValue)
        best_matrix_refused(k, fmt::free(" ... its value no.", c, "=", model.cov(c, k), " lies beyond +-" +
                                                                              fmt::free_item(io::kLargestValue)));
  }
}

void estimated_matrices(SampleRun& w) {
  w.esum.assign(static_cast<std::size_t>(w.krand) + 1, 0.0);
  w.eig1.assign(static_cast<std::size_t>(w.krand) + 1, {});
  std::vector<double> vv(static_cast<std::size_t>(w.mfit) * w.mfit);
  for (int k = 0; k <= w.krand; ++k) {
    if (w.jrand >= 0 && k != w.jrand) continue;
    const int kk = model.kkfit(k);
    auto& e = w.eig1[static_cast<std::size_t>(k)];
    e.assign(static_cast<std::size_t>(kk), 0.0);
    double es = 0.0;
    int ineg = 0;
    if (eigem(model.cov.ptr(1, k), e.data(), numbers.zero, numbers.eigzer, es, w.mfit, vv.data(), kk, ineg) !=
        EigStatus::Ok)
      best_matrix_refused(k, " ... its eigen-decomposition fails (values too far apart in size)");
    // the trace, as the bound on every sample is taken
    double tr = 0.0;
    for (int i = 1; i <= kk; ++i) tr += model.cov(ihmii(i, kk), k);
    w.esum[static_cast<std::size_t>(k)] = tr;
  }
}

void covariance_scale(SampleRun& w) {
  const int n = estimates.nsigs, ls = w.lsigs;
  w.zz.assign(static_cast<std::size_t>(ls) * ls, 0.0);
  w.cov20.assign(static_cast<std::size_t>(ls), std::numeric_limits<double>::infinity());
  w.kept.assign(static_cast<std::size_t>(ls), 0);
  // a reduced-rank analysis has no covariance-scale file: no element bound
  if (w.principal) return;
  read_aicovs(w);
  const std::vector<int> no_error = components_without_error(w);
  // The information on a component is in the inverse square of its units:
  // the pivot tolerance applies to the matrix scaled to a unit diagonal,
  // so that a trait in large units (AI elements far below eigzer) keeps
  // its components, and the inverse is scaled back.  The log determinant,
  // of the rows swept, is that of the matrix as read.
  const std::vector<double> sc = unit_diagonal_scales(w.aicovs.data(), n);
  scale_half(w.aicovs.data(), n, sc);
  double det = 0.0;
  int nrank = 0, nneg = 0;
  dxjxhf(w.aicovs.data(), det, numbers.eigzer, nrank, n, false, &nneg);
  scale_half(w.aicovs.data(), n, sc);
  for (int i = 1; i <= n; ++i)
    if (w.aicovs[static_cast<std::size_t>(ihmii(i, n) - 1)] != 0.0) det -= 2.0 * std::log(sc[static_cast<std::size_t>(i - 1)]);
  // An information matrix is positive (semi-)definite: one with a negative
  // pivot, or too large to invert, would give negative or infinite
  // sampling variances, so it is not the matrix of these estimates.
  const bool finite = std::all_of(w.aicovs.begin(), w.aicovs.end(), [](double x) { return std::isfinite(x); });
  if (nneg > 0 || !finite) {
    const std::string name = fmt::trimmed(filenames.aicovsfile);
    errl_set(1, fmt::free("Average information matrix in \"" + name + "\" is not positive definite"));
    if (nneg > 0) {
      errl_set(2, fmt::free(" ... negative pivots           =", nneg, " of", n));
    } else {
      errl_set(2, fmt::free(" ... its inverse has elements too large to represent"));
    }
    errl_set(3, fmt::free(" ... it cannot be the matrix of the estimates in \"BestPoint\": no samples drawn"));
    write_errlines(1, 3, true);
  }
  if (nrank < n) {
    errl_set(1, fmt::free("Average inform. matrix COVARIANCES not of full rank!"));
    errl_set(2, fmt::free("Log determinant            =", det));
    errl_set(3, fmt::free("Rank                       =", nrank, n));
    write_errlines(1, 3, false);
  }
  for (int i = 1; i <= ls; ++i)
    for (int j = i; j <= ls; ++j) {
      const double x = w.aicovs[static_cast<std::size_t>(ihmssf(w.jbegin + i, w.jbegin + j, n) - 1)];
      w.zz[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * ls] = x;
      w.zz[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * ls] = x;
    }
  // a component without a sampling error is not drawn: its row of the
  // sampling covariances is 0, and every sample keeps its estimate
  for (const int c : no_error) {
    const int i = c - w.jbegin;
    if (i < 1 || i > ls) continue;
    w.kept[static_cast<std::size_t>(i - 1)] = 1;
    for (int j = 1; j <= ls; ++j)
      w.zz[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * ls] =
          w.zz[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * ls] = 0.0;
  }
  for (int i = 1; i <= ls; ++i)
    w.cov20[static_cast<std::size_t>(i - 1)] =
        estimates.covvec(w.jbegin + i) + 15.0 * std::sqrt(w.zz[static_cast<std::size_t>(i - 1) * (ls + 1)]);
}

// The parameter-scale AI matrix, its eigenvalues as read (for the summary),
// the parameters of the best point, and the pseudo-inverse in place.  The
// information on a factor element is in the inverse square of its units:
// an absolute tolerance would drop the elements of a trait in large units
// and keep a near dependency among those of a trait in small ones.  So the
// rank test and the eigenvalues the pseudo-inverse drops are those of the
// matrix whose rows of parameters in units are scaled to a unit diagonal.
// A log diagonal is free of units (its information does not change with
// them) and keeps its row: a tolerance on it means what it says in any
// units, as a direction of next to no information (a log diagonal at its
// bound) is dropped.  Stops the run on a matrix that is clearly not
// positive semi-definite.
void parameter_scale(SampleRun& w) {
  // set up: the matrix read, its eigenvalues in its own units, and the
  // parameters of the best point, which say which rows are log diagonals
  auto& e = estimates;
  const int n = e.nparm;
  const auto nn = static_cast<std::size_t>(n);
  e.para_form.alloc("all covv2", 0, w.krand, ParForm::Variance);
  e.index.alloc("all covv2", 1, w.mfit, 0, w.krand, 0);
  read_aipars(w);
  std::vector<double> vv(nn * nn), eig_read(nn);
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est = eigem(w.aihalf.data(), eig_read.data(), numbers.zero, numbers.eigzer, es, n, vv.data(), n, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, n);
  estimated_spectrum(w);
  best_point_parameters(w);

  // compute: the eigen-decomposition of S A S
  w.aidiag.assign(nn, 0.0);
  for (int i = 1; i <= n; ++i) w.aidiag[static_cast<std::size_t>(i - 1)] = w.aihalf[static_cast<std::size_t>(ihmii(i, n) - 1)];
  std::vector<double> sc = unit_diagonal_scales(w.aihalf.data(), n);
  for (int i = 1; i <= n; ++i)
    if (e.parlogs(i)) sc[static_cast<std::size_t>(i - 1)] = 1.0;
  scale_half(w.aihalf.data(), n, sc);
  std::vector<double> eig(nn);
  if (const EigStatus est = eigem(w.aihalf.data(), eig.data(), numbers.zero, numbers.eigzer, es, n, vv.data(), n, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, n);
  // The same information as "AvInfoCovs" on another scale, and the
  // transform between the scales is regular: a clearly negative eigenvalue
  // (beyond the tolerance of a rank deficiency) is no information matrix.
  if (eig[nn - 1] < -numbers.eigzer) {
    const std::string name = fmt::trimmed(filenames.aiparsfile);
    errl_set(1, fmt::free("Average information matrix in \"" + name + "\" is not positive definite"));
    errl_set(2, fmt::free(" ... smallest eigenvalue       =", eig_read[nn - 1]));
    errl_set(3, fmt::free(" ... it cannot be the matrix of the estimates in \"BestPoint\": no samples drawn"));
    write_errlines(1, 3, true);
  }
  if (ineg > 0) {
    errl_set(1, fmt::free("Average inform. matrix PARAMETERS not of full rank! "));
    errl_set(2, fmt::free("Smallest eigenvalue        =", eig_read[nn - 1]));
    errl_set(3, fmt::free("Rank                       =", n - ineg, n));
    write_errlines(1, 3, false);
  }

  // write: the pseudo-inverse, S (S A S)^+ S
  std::vector<double> inv(nn);
  w.nnz = 0;
  for (std::size_t k = 0; k < nn; ++k) {
    inv[k] = eig[k] > numbers.eigzer ? 1.0 / eig[k] : 0.0;
    if (eig[k] >= numbers.eigzer) ++w.nnz;
  }
  std::size_t ij = 0;
  for (std::size_t i = 0; i < nn; ++i)
    for (std::size_t j = i; j < nn; ++j) {
      double x = 0.0;
      for (std::size_t k = 0; k < nn; ++k) x += vv[i + k * nn] * vv[j + k * nn] * inv[k];
      w.aihalf[ij++] = x;
    }
  scale_half(w.aihalf.data(), n, sc);
}

}  // namespace zl::sample_aimatrix_detail

// The drawing of the sampling run: its kernels (sums over the samples,
// the factor of the sampling covariance matrix, the test of a matrix on
// its own scale), and the two routes, factor elements and covariance
// components.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "simulation/randnos.h"
#include "simulation/sampleai.h"
#include "simulation/samplerun.h"
#include "state/estimates_record.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/simulation_record.h"

namespace zl {

// ---- kernels ---------------------------------------------------------------------------

void accumreps(int n, const double* vec, double* bar, double* var) {
  std::size_t ij = 0;
  for (int i = 0; i < n; ++i) {
    bar[i] += vec[i];
    for (int j = i; j < n; ++j) var[ij++] += vec[i] * vec[j];
  }
}

void empirical(int n, std::int64_t nrep, double* bar, double* var) {
  const double r = 1.0 / static_cast<double>(nrep - 1);
  std::size_t ij = 0;
  for (int i = 0; i < n; ++i) {
    const double m = bar[i] / static_cast<double>(nrep);
    for (int j = i; j < n; ++j, ++ij) var[ij] = (var[ij] - bar[j] * m) * r;
  }
  for (int i = 0; i < n; ++i) bar[i] /= static_cast<double>(nrep);
}

bool definite_on_own_scale(const double* half, int k, double floor) {
  // check inputs: a variance that is not positive leaves the matrix
  // indefinite on any scale
  for (int i = 1; i <= k; ++i)
    if (!(half[ihmii(i, k) - 1] > 0.0)) return false;

  // compute: the eigenvalues of the correlation matrix
  std::vector<double> r(half, half + static_cast<std::size_t>(k) * (k + 1) / 2), eig(static_cast<std::size_t>(k)),
      vecs(static_cast<std::size_t>(k) * k);
  scale_half(r.data(), k, unit_diagonal_scales(half, k));
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est = eigem(r.data(), eig.data(), numbers.zero, floor, es, k, vecs.data(), k, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, k);
  return ineg == 0;
}

std::vector<RaisedPivot> sampling_factor(int n, double* low) {
  // set up: the variances, which the floor of each pivot is relative to
  auto L = [&](int i, int j) -> double& { return low[(i - 1) + static_cast<std::size_t>(j - 1) * n]; };
  std::vector<double> var(static_cast<std::size_t>(n) + 1);
  for (int i = 1; i <= n; ++i) var[static_cast<std::size_t>(i)] = L(i, i);
  std::vector<RaisedPivot> raised;

  // compute: column by column
  for (int i = 1; i <= n; ++i) {
    double p = L(i, i);
    bool none = p == 0.0;
    for (int k = i + 1; k <= n && none; ++k) none = L(k, i) == 0.0;
    if (none) continue;
    // A pivot is the part of the variance that the values before it leave
    // unexplained.  Its floor is a fraction of the variance, as a figure in
    // the units of the values would raise every pivot of a trait in small
    // units and draw its values with far more than their variance.
    const double floor = kPivotFloor * var[static_cast<std::size_t>(i)];
    if (p < floor || !(p > 0.0)) {
      // no positive floor: a column whose variance is not positive belongs
      // to no value with information, which every sample keeps
      if (!(floor > 0.0)) {
        for (int k = i; k <= n; ++k) L(k, i) = 0.0;
        continue;
      }
      raised.push_back({i, p, floor});
      p = floor;
    }
    const double sq = std::sqrt(p);
    L(i, i) = sq;
    for (int k = i + 1; k <= n; ++k) L(k, i) /= sq;
    for (int j = i + 1; j <= n; ++j)
      for (int k = i + 1; k <= j; ++k) L(j, k) -= L(j, i) * L(k, i);
  }

  // write: the strict upper triangle is zero
  for (int j = 2; j <= n; ++j)
    for (int i = 1; i < j; ++i) L(i, j) = 0.0;
  return raised;
}

namespace sample_aimatrix_detail {

// ---- drawing ---------------------------------------------------------------------------------

namespace {

constexpr int kMaxRejections = 50;  // rejected draws in a row for one sample

// One vector around the estimates: restarted with new deviates as soon as
// an element passes its bound (restarts do not count as rejections).
void sample_mvn(SampleRun& w, int nn) {
  std::vector<double> z(static_cast<std::size_t>(nn));
  for (int j = 1; j <= nn;) {
    z[static_cast<std::size_t>(j - 1)] = snorm();
    double s = w.gg[static_cast<std::size_t>(j - 1)];
    for (int k = 1; k <= j; ++k)
      s += w.low[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(k - 1) * nn] * z[static_cast<std::size_t>(k - 1)];
    w.ss[static_cast<std::size_t>(j - 1)] = s;
    j = s > w.gg20[static_cast<std::size_t>(j - 1)] ? 1 : j + 1;
  }
  ++w.mrep;
}

// tested_block: the rows of matrix irand that a sample of its components
// in the list (comps) must give a covariance matrix of, half-stored, and
// their number k: every row, but of a PEQ effect only those of the traits
// with repeated records (which come first), as the traits with single
// records have no variance of it.
std::vector<double> tested_block(int irand, const std::vector<double>& comps, int& k) {
  const int kk = model.kkfit(irand);
  k = kk;
  for (int i = 1; i <= kk; ++i)
    if (!list_element(irand, i, i)) {
      k = i - 1;
      break;
    }
  std::vector<double> half(static_cast<std::size_t>(k) * (k + 1) / 2, 0.0);
  std::size_t c = 0;
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j) {
      if (!list_element(irand, i, j)) continue;
      const double x = comps[c++];
      if (j <= k) half[static_cast<std::size_t>(ihmssf(i, j, k) - 1)] = x;
    }
  return half;
}

// sample2cov: matrix irand from the parameters after position ibegin, its
// tests, and its components (those of the list: of a PEQ effect the
// elements of traits with repeated records) into result; sets w.invalid.
// Every component is compared with its own bound, also in a reduced-rank
// matrix.
void sample2cov(SampleRun& w, int irand, int& counter, int& ibegin, double* result) {
  const int kk = model.kkfit(irand), lf = w.mfit;
  w.invalid = false;
  std::fill(result, result + matrix_components(irand), 0.0);
  w.invalid = decode_matrix(estimates.parvec, irand, ibegin, lf, w.v) == MatrixState::Invalid;
  if (w.invalid) return;
  // every form but "Original" taken as a factor
  const bool factor = estimates.para_form(irand) != ParForm::Original;
  auto S = [&](int i, int j) { return sigma_element(w.v.data(), lf, factor, i, j); };
  // a component without a sampling error keeps its estimate
  const int first = counter;
  bool kept = false;
  std::size_t ij = 0;
  double trace = 0.0;
  for (int i = 1; i <= kk; ++i)
    for (int j = i; j <= kk; ++j) {
      if (!list_element(irand, i, j)) continue;
      const auto c = static_cast<std::size_t>(counter++);
      const bool keep = w.kept[c] != 0;
      const double x = keep ? estimates.covvec(w.jbegin + counter) : S(i, j);
      kept = kept || keep;
      if (x > w.cov20[c]) {
        w.invalid = true;
        return;
      }
      result[ij++] = x;
      if (i == j) trace += x;
    }
  if (trace > 8.0 * w.esum[static_cast<std::size_t>(irand)]) w.invalid = true;
  // the drawn factor gives a positive definite matrix, which a component
  // kept at its estimate may not leave so
  if (kept && !w.invalid) {
    int k = 0;
    const std::vector<double> block =
        tested_block(irand, std::vector<double>(result, result + (counter - first)), k);
    w.invalid = k > 0 && !definite_on_own_scale(block.data(), k, numbers.zero);
  }
}

[[noreturn]] void too_many_rejections(const SampleRun& w) {
  errl_set(1, fmt::free("> 50 attempt to generate a (single) valid sample"));
  errl_set(2, fmt::free("... no. of samples drawn successfully so far ", w.irep));
  stop_with_errlines(2);
}

// write_sample: one accepted sample, the first opening the samples file:
// a run that stops before it has one (on its seeds, or on 50 rejected
// draws) leaves the samples of the run before as they were.
void write_sample(const SampleRun& w, const std::vector<double>& x, int n) {
  if (!io::unit_open(io::kCovSamples))
    io::open_unit(io::kCovSamples, w.samples_file, simulation.appendd ? io::Mode::Append : io::Mode::Write);
  std::string line;
  for (int i = 0; i < n; ++i) {
    line += ' ';
    line += fmt::free_item(x[static_cast<std::size_t>(i)]);
  }
  io::write_line(io::kCovSamples, line);
}

void start_drawing(SampleRun& w, int n, const std::vector<double>& cov) {
  w.low = cov;
  w.gg20.assign(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    w.gg20[static_cast<std::size_t>(i)] = w.gg[static_cast<std::size_t>(i)] + 15.0 * std::sqrt(cov[static_cast<std::size_t>(i) * (n + 1)]);
  for (const RaisedPivot& r : sampling_factor(n, w.low.data()))
    io::screen(fmt::free("small pivot of AI-inverse matrix: set to", r.raised, "=", kPivotFloor, "x its diagonal element, row", r.row));
  w.ss.assign(static_cast<std::size_t>(n), 0.0);
}

}  // namespace

void sample_chols(SampleRun& w) {
  // set up: the block of the sampled parameters
  const int lp = w.lparm, n = estimates.nparm;
  w.qq.assign(static_cast<std::size_t>(lp) * lp, 0.0);
  for (int i = 1; i <= lp; ++i)
    for (int j = i; j <= lp; ++j) {
      const double x = w.aihalf[static_cast<std::size_t>(ihmssf(w.ibegin + i, w.ibegin + j, n) - 1)];
      w.qq[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * lp] = x;
      w.qq[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * lp] = x;
    }
  // A value without information (not estimated: a zero row) is no sign of
  // an overparameterised model, and is left out of the smallest.  The
  // variances of parameters in different units (a trait's units, their
  // logarithms) say nothing by their ratio: the warning compares each
  // variance relative to the inverse of its own information, the variance
  // it would have were the others known (the diagonal of the inverse of the
  // matrix scaled to a unit diagonal, 1 for a parameter the others do not
  // explain), which grows as the others come to explain it.
  double relmin = 1e36, relmax = -1e36;
  for (int i = 0; i < lp; ++i) {
    const double d = w.qq[static_cast<std::size_t>(i) * (lp + 1)];
    w.qqmax = std::max(w.qqmax, d);
    if (d == 0.0) continue;
    w.qqmin = std::min(w.qqmin, d);
    const double r = d * w.aidiag[static_cast<std::size_t>(w.ibegin + i)];
    relmin = std::min(relmin, r);
    relmax = std::max(relmax, r);
  }
  if (w.qqmin > w.qqmax) w.qqmin = w.qqmax;
  if (relmin <= relmax && 1000.0 * relmin < relmax) {
    errl_set(1, " " + fmt::free("Diagonal elements of inverse of AI matrix, each relative to the inverse of its AI"));
    errl_set(2, " " + fmt::free("diagonal element (the variance were the other parameters known)"));
    errl_set(3, " " + fmt::free("Smallest  =") + fmt::G(relmin, 13, 6));
    errl_set(4, " " + fmt::free("Largest   =") + fmt::G(relmax, 13, 6));
    errl_set(5, fmt::free("Such discrepancy could be a sign of an overparameterised model"));
    write_errlines(1, 5, false);
  }
  const int i1 = w.jrand >= 0 ? w.lbegin + 1 : 1;
  w.gg.assign(static_cast<std::size_t>(lp), 0.0);
  w.gnames.assign(static_cast<std::size_t>(lp), "");
  for (int i = 0; i < lp; ++i) {
    w.gg[static_cast<std::size_t>(i)] = estimates.parvec(i1 + i);
    w.gnames[static_cast<std::size_t>(i)] = estimates.parnames(i1 + i);
  }
  const std::vector<double> best(estimates.parvec.data(), estimates.parvec.data() + n);
  start_drawing(w, lp, w.qq);
  w.sbar.assign(static_cast<std::size_t>(lp), 0.0);
  w.svar.assign(static_cast<std::size_t>(lp) * (lp + 1) / 2, 0.0);
  w.ww.assign(static_cast<std::size_t>(w.lsigs), 0.0);
  w.ww1.assign(static_cast<std::size_t>(w.mfit) * (w.mfit + 1) / 2, 0.0);

  // compute: accepted samples; 50 rejected draws in a row give up.  The
  // matrices follow each other in the order of the parameters and of the
  // list of components.
  const std::vector<int> order = list_matrices();
  while (w.irep < simulation.nrepsim) {
    int nout = 0;
    for (;;) {
      sample_mvn(w, lp);
      bool valid = true;
      if (w.jrand < 0) {
        std::copy(w.ss.begin(), w.ss.end(), estimates.parvec.data());
        int ib = 0, counter = 0;
        std::size_t at = 0;
        for (const int k : order) {
          sample2cov(w, k, counter, ib, w.ww1.data());
          valid = !w.invalid;
          if (!valid) break;
          const auto t = static_cast<std::size_t>(matrix_components(k));
          if (valid) std::copy(w.ww1.begin(), w.ww1.begin() + static_cast<std::ptrdiff_t>(t), w.ww.begin() + static_cast<std::ptrdiff_t>(at));
          at += t;
        }
      } else {
        // the other matrices keep the best point's values
        std::copy(best.begin(), best.end(), estimates.parvec.data());
        std::copy(w.ss.begin(), w.ss.end(), estimates.parvec.data() + w.lbegin);
        int ib = w.lbegin, counter = 0;
        sample2cov(w, w.jrand, counter, ib, w.ww.data());
        valid = !w.invalid;
      }
      if (valid) break;
      if (++nout > kMaxRejections) too_many_rejections(w);
    }
    write_sample(w, w.ww, w.lsigs);
    ++w.irep;
    accumreps(lp, w.ss.data(), w.sbar.data(), w.svar.data());
    accumreps(w.lsigs, w.ww.data(), w.zbar.data(), w.zvar.data());
  }
}

void sample_covs(SampleRun& w) {
  // set up: the estimates as the list holds them, which the block of the
  // inverse information (w.zz) belongs to
  const int ls = w.lsigs;
  w.gg.assign(static_cast<std::size_t>(ls), 0.0);
  for (int i = 1; i <= ls; ++i) w.gg[static_cast<std::size_t>(i - 1)] = estimates.covvec(w.jbegin + i);
  start_drawing(w, ls, w.zz);

  // compute: with TRUNC a matrix whose correlation matrix has an
  // eigenvalue below eigzer is drawn again, 50 times in a row at most
  while (w.irep < simulation.nrepsim) {
    int nout = 0;
    for (;;) {
      sample_mvn(w, ls);
      if (!simulation.truncate) break;
      int k = 0;
      const std::vector<double> block = tested_block(w.jrand, w.ss, k);
      if (k == 0 || definite_on_own_scale(block.data(), k, numbers.eigzer)) break;
      if (++nout > kMaxRejections) too_many_rejections(w);
    }
    ++w.irep;
    accumreps(ls, w.ss.data(), w.zbar.data(), w.zvar.data());
    write_sample(w, w.ss, ls);
  }
}

}  // namespace sample_aimatrix_detail

}  // namespace zl

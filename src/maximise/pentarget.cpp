#include "maximise/pentarget.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "likelihood/penalty.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

namespace {

using Mat = std::vector<double>;

std::size_t nhalf(int m) { return static_cast<std::size_t>(m) * (m + 1) / 2; }

void alloc_target(int m) {
  if (!penalties.pentarget.allocated()) {
    try {
      penalties.pentarget.alloc("pentarget", 1, m, 1, m, 0.0);
    } catch (const Stop& s) {
      if (s.status == 0) throw;
      zlm_stop("alloc pentarget");
    }
  }
}

void set_target(const Mat& full, int m) {
  alloc_target(m);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= m; ++i) penalties.pentarget(i, j) = full[(i - 1) + static_cast<std::size_t>(j - 1) * m];
}

std::string value_list(const double* v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " " + fmt::free_item(v[i]);
  return s;
}

}  // namespace

void make_starget() {
  // set up: with PHENV in a continuation run the matrices are the best point's
  auto& p = penalties;
  if (p.best2phen) {
    int n = 0;
    set_nparms(n);
    Arr1<double> pvec("pvec", 1, std::max(estimates.nsigz, 1), 0.0);
    double xlike = 0.0;
    readbestpoint(io::kBestIn, pvec, xlike, true);
    close_input(io::kBestIn);
  }
  const int krand = numbers.krand;
  int m = 0;
  for (int k = 0; k <= krand; ++k) m = std::max(m, model.kkfit(k));
  numbers.mfit = m;

  // compute: the sum of the matrices, all of the largest order
  Mat w(nhalf(m), 0.0), full(static_cast<std::size_t>(m) * m);
  for (int k = options.randreg ? 1 : 0; k <= krand; ++k) {
    if (model.kkfit(k) < m) {
      errl_set(1, fmt::free("Cannot calculate shrinkage target"));
      errl_set(2, fmt::free("-> found unequal size of covariance matrices"));
      errl_set(3, fmt::free("   largest size =", m));
      errl_set(4, fmt::free("   size         =", model.kkfit(k), "  for " + fmt::quoted_trimmed(model.krandom(k))));
      errl_set(5, fmt::free("Calculate target matrix manually"));
      write_errlines(1, 5, true);
    }
    const Mat h = matrix_half(k);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] += h[i];
  }
  half2full(w.data(), full.data(), m, m);
  const bool correl = p.penchoice == "CORREL";
  if (correl) {
    const PenResult r = cov2cor(full.data(), m, m);
    if (!r.ok()) penalty_stop(r, pen_settings());
    full2half(full.data(), w.data(), m, m);
  }
  alloc_eig(m);
  Mat eig(static_cast<std::size_t>(m)), vv(static_cast<std::size_t>(m) * m);
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est = eigem(w.data(), eig.data(), numbers.zero, numbers.eigzer, es, m, vv.data(), m, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, m);

  // check: a target that is not positive definite is never written or used
  if (options.verbose || p.best2phen) {
    io::screen(fmt::free("Shrinkage target"));
    for (int i = 1; i <= m; ++i) {
      std::string s = fmt::free(i);
      for (int j = 1; j <= i; ++j) s += " " + fmt::free_item(full[(i - 1) + static_cast<std::size_t>(j - 1) * m]);
      io::screen(s);
    }
    io::screen(fmt::free("... with eigenvalues") + value_list(eig.data(), m));
  }
  // The test is on the target scaled to a unit diagonal (its correlations):
  // the target of traits in small units has eigenvalues below eigzer and is
  // no less positive definite for that.
  Mat scaled = w, seig(static_cast<std::size_t>(m));
  scale_half(scaled.data(), m, unit_diagonal_scales(w.data(), m));
  if (const EigStatus est = eigem(scaled.data(), seig.data(), numbers.zero, numbers.eigzer, es, m, vv.data(), m, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, m);
  if (seig[static_cast<std::size_t>(m - 1)] < numbers.eigzer) {
    errl_set(1, fmt::free("Shrinkage target not positive definite!!!"));
    errl_set(2, fmt::free(" ... no matrix written out"));
    write_errlines(1, 2, true);
  }

  // write: under a temporary name until complete, since later runs read
  // the target: a run stopped while writing keeps the earlier one
  set_target(full, m);
  const std::string name(fmt::trim(filenames.ptargetfile));
  io::open_unit(io::kPenTarget, name, io::Mode::Replace);
  for (int i = 1; i <= m; ++i) {
    std::string s;
    for (int j = i; j <= m; ++j) s += " " + fmt::free_item(full[(i - 1) + static_cast<std::size_t>(j - 1) * m]);
    io::write_line(io::kPenTarget, s);
  }
  io::close_unit(io::kPenTarget);
  if (options.verbose)
    io::screen(fmt::free(std::string(correl ? "Phenotypic correlation matrix written to "
                                            : "Phenotypic covariance matrix written to ") +
                         fmt::quoted_trimmed(name)));
}

void get_pentarget() {
  // set up
  auto& p = penalties;
  const int m = numbers.mfit;
  alloc_target(m);
  alloc_eig(m);
  const std::string name(fmt::trim(filenames.ptargetfile));

  // compute: from the current matrices, or from the file
  for (;;) {
    if (!p.read_pentarget && !p.no_unpen) {
      make_starget();
      return;
    }
    if (std::filesystem::exists(name) || !p.best2phen) break;
    io::screen(fmt::free("No file " + fmt::quoted_trimmed(name) + " found -- "));
    io::screen(fmt::free("  ... constructing phen cov from \"BestPoint\""));
    options.bestonly = true;
    Arr1<double> pvec("pvec", 1, std::max(estimates.nsigz, 1), 0.0);
    double xlike = 0.0;
    readbestpoint(io::kBestIn, pvec, xlike, true);
    close_input(io::kBestIn);
    p.read_pentarget = false;
    p.no_unpen = false;
  }
  if (!std::filesystem::exists(name)) {
    errl_set(1, fmt::free("Need file: " + fmt::quoted_trimmed(name) + " for shrinkage target"));
    errl_set(2, fmt::free("... file does not seem to exist !"));
    write_errlines(1, 2, true);
  }
  // every value of the file: a file that holds more than the upper
  // triangle is no target of this order (a lower triangle or a whole
  // matrix, say), and the first values alone would make another one
  Mat w, full(static_cast<std::size_t>(m) * m);
  const auto need = static_cast<std::int64_t>(nhalf(m));
  std::string bad;
  if (open_input(io::kPenTargetIn, name)) {
    std::string_view line, tok;
    while (bad.empty() && next_input_line(io::kPenTargetIn, line) == LineRead::Ok) {
      io::FreeItems items(line);
      double x = 0.0;
      while (bad.empty() && items.next(tok)) {
        if (io::parse_real(tok, x)) {
          w.push_back(x);
        } else {
          bad = std::string(tok);
        }
      }
    }
  } else {
    bad = "(the file could not be read)";
  }
  close_input(io::kPenTargetIn);
  const auto found = static_cast<std::int64_t>(w.size());
  if (!bad.empty() || found != need) {
    errl_set(1, fmt::free("Error trying to read shrinkage target from file " + fmt::quoted_trimmed(name)));
    errl_set(2, fmt::free("Expecting to read", need, "elements: the upper triangle, row by row, of a matrix of order", m));
    errl_set(3, bad.empty() ? fmt::free("... the file holds", found, "values")
                            : fmt::free("... value no.", found + 1, "is no number: \"" + bad + "\""));
    write_errlines(1, 3, true);
  }

  // check and write: the eigen-decomposition of the target works with
  // products of its elements, which must stay far inside the range of a
  // double, so an absurdly large element is named here
  constexpr double kLargest = 1e100;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (std::fabs(w[i]) <= kLargest) continue;
    errl_set(1, fmt::free("Shrinkage target from file " + fmt::quoted_trimmed(name) + ": element", static_cast<std::int64_t>(i + 1),
                          "=", w[i]));
    errl_set(2, fmt::free("... is too large for a covariance (at most", kLargest, "in magnitude)"));
    write_errlines(1, 2, true);
  }
  check_pentarget(w.data());
  half2full(w.data(), full.data(), m, m);
  set_target(full, m);
}

void check_rgstart() {
  constexpr double kLowest = 0.01;
  const int m = numbers.mfit;
  bool changed = false;
  for (int k = 1; k <= numbers.krand; ++k) {
    if (penalties.iirndpen(k) == 0 || model.diagonal(k) != 0) continue;
    // set up: the matrix in full with its variances, then its correlations
    const int n = model.kkfit(k);
    Mat c(static_cast<std::size_t>(m) * m, 0.0), h(nhalf(n)), v(static_cast<std::size_t>(n));
    half2full(model.cov.ptr(1, k), c.data(), n, m);
    for (int i = 1; i <= n; ++i) v[i - 1] = c[(i - 1) + static_cast<std::size_t>(i - 1) * m];
    const PenResult r = cov2cor(c.data(), n, m);
    if (!r.ok()) penalty_stop(r, pen_settings());
    Mat cn(static_cast<std::size_t>(n) * n);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i)
        cn[(i - 1) + static_cast<std::size_t>(j - 1) * n] = c[(i - 1) + static_cast<std::size_t>(j - 1) * m];
    full2half(cn.data(), h.data(), n, n);
    Mat e(static_cast<std::size_t>(n)), vec(static_cast<std::size_t>(n) * n);
    double s = 0.0;
    int ineg = 0;
    if (const EigStatus est = eigem(h.data(), e.data(), numbers.zero, numbers.eigzer, s, n, vec.data(), n, ineg);
        est != EigStatus::Ok)
      eigem_stop(est, n);
    if (e[static_cast<std::size_t>(n - 1)] >= kLowest) continue;

    // compute: move every eigenvalue towards the mean by one factor
    const double ebar = s / n;
    const double b = (kLowest - ebar) / (e[static_cast<std::size_t>(n - 1)] - ebar);
    for (auto& x : e) x = ebar + (x - ebar) * b;
    int ij = 0;
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) {
        double rij = 0.0;
        for (int l = 0; l < n; ++l)
          rij += vec[(j - 1) + static_cast<std::size_t>(l) * n] * e[static_cast<std::size_t>(l)] *
                 vec[(i - 1) + static_cast<std::size_t>(l) * n];
        model.cov(++ij, k) = rij * std::sqrt(v[i - 1] * v[j - 1]);
      }

    // write
    io::screen(fmt::free("Matrix " + fmt::quoted_trimmed(model.krandom(k)) + " modified - shrinkage factor = ", b));
    changed = true;
  }
  if (changed) covs2parvec(false, true);
}

}  // namespace zl

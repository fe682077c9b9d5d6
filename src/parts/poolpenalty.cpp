#include "parts/poolpenalty.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "likelihood/penalty.h"
#include "parts/poollike.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace zl {

namespace {

// Sum of squares of x about its mean.
double centred_ss(const std::vector<double>& x) {
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double s = 0.0;
  for (double v : x) s += (v - mean) * (v - mean);
  return s;
}

// The canonical-eigenvalue terms of the symmetric m x m matrix a (leading
// dimension m).
double caneig_terms(const double* a, int m) {
  const auto& p = penalties;
  const double small = numbers.small;
  std::vector<double> half(static_cast<std::size_t>(m) * (m + 1) / 2), eig(static_cast<std::size_t>(m)),
      vv(static_cast<std::size_t>(m) * m);
  full2half(a, half.data(), m, m);
  double es = 0.0;
  int ineg = 0;
  if (const EigStatus est =
          eigem(half.data(), eig.data(), numbers.zero, numbers.eigzer, es, m, vv.data(), m, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, m);
  std::vector<double> x(eig.size()), y;
  for (std::size_t i = 0; i < eig.size(); ++i) {
    const double l = std::min(std::max(eig[i], small), 1.0 - small);
    x[i] = p.pen_form == "LOGARITH" ? std::log(l) : l;
    if (p.bothlogs) y.push_back(std::log(1.0 - l));
  }
  return centred_ss(x) + (y.empty() ? 0.0 : centred_ss(y));
}

[[noreturn]] void target_read_error(const std::string& name, int nn) {
  zlm_stop_lines({fmt::free("Error trying to read shrinkage target from file \"" + name + "\""),
                  fmt::free("Expecting to read", nn, " elements")});
}

}  // namespace

void addpen_likep(double& fvalue) {
  // set up
  const auto& p = penalties;
  const int mfit = numbers.mfit, krand = numbers.krand;
  const std::size_t m2 = static_cast<std::size_t>(mfit) * mfit;
  auto sig = [&](int k) { return plpool.sigall.ptr(1, 1, k); };
  double pen = 0.0;

  // compute
  if (p.penchoice == "CANEIG") {
    if (krand == 0) {
      pen = caneig_terms(sig(0), mfit);
    } else {
      // Q = S V D^-1/2 from the phenotypic matrix scaled to a unit diagonal,
      // S P S = V D V' (S = diag(P_ii^-1/2)), so Q' P Q = I.  The floor on
      // D is then relative to P: the matrices of traits in small units
      // have eigenvalues below any absolute one, which would make another
      // Q of them.
      std::vector<double> ph(m2, 0.0), half(static_cast<std::size_t>(mfit) * (mfit + 1) / 2),
          eig(static_cast<std::size_t>(mfit)), vv(m2), q(m2), t(m2), mk(m2);
      for (int k = 0; k <= krand; ++k)
        for (std::size_t i = 0; i < m2; ++i) ph[i] += sig(k)[i];
      full2half(ph.data(), half.data(), mfit, mfit);
      const std::vector<double> sc = unit_diagonal_scales(half.data(), mfit);
      scale_half(half.data(), mfit, sc);
      double es = 0.0;
      int ineg = 0;
      if (const EigStatus est =
              eigem(half.data(), eig.data(), numbers.zero, numbers.eigzer, es, mfit, vv.data(), mfit, ineg);
          est != EigStatus::Ok)
        eigem_stop(est, mfit);
      for (int j = 0; j < mfit; ++j) {
        const double dj = 1.0 / std::sqrt(std::max(eig[static_cast<std::size_t>(j)], numbers.small));
        for (int i = 0; i < mfit; ++i)
          q[i + static_cast<std::size_t>(j) * mfit] =
              sc[static_cast<std::size_t>(i)] * vv[i + static_cast<std::size_t>(j) * mfit] * dj;
      }
      for (int k = 0; k <= krand; ++k) {
        const double* s = sig(k);
        for (int j = 0; j < mfit; ++j)
          for (int i = 0; i < mfit; ++i) {
            double v = 0.0;
            for (int l = 0; l < mfit; ++l) v += s[i + static_cast<std::size_t>(l) * mfit] * q[l + static_cast<std::size_t>(j) * mfit];
            t[i + static_cast<std::size_t>(j) * mfit] = v;
          }
        for (int j = 0; j < mfit; ++j)
          for (int i = 0; i < mfit; ++i) {
            double v = 0.0;
            for (int l = 0; l < mfit; ++l) v += q[l + static_cast<std::size_t>(i) * mfit] * t[l + static_cast<std::size_t>(j) * mfit];
            mk[i + static_cast<std::size_t>(j) * mfit] = v;
          }
        pen += caneig_terms(mk.data(), mfit);
      }
    }
  } else if (p.penchoice == "COVARM" || p.penchoice == "CORREL") {
    // Each matrix adds ln|M| + tr(M^-1 T) less its smallest value, ln|T| +
    // k at M = T (the leading block of T for a matrix of order k): the
    // penalty is 0 at the target and positive elsewhere, whatever the units
    // of the traits, so that the penalised log L lies below the pooled one
    // at every point.  The constant moves no estimate.
    std::vector<double> c(m2), half(static_cast<std::size_t>(mfit) * (mfit + 1) / 2), th(half.size());
    auto logdet_of = [&](std::vector<double>& h, int kfit) {
      double logdet = 0.0;
      int rank = 0;
      dxjxhf(h.data(), logdet, numbers.zero, rank, kfit, false);
      return logdet;
    };
    for (int k = 0; k <= krand; ++k) {
      const int kfit = model.kkfit(k);
      std::copy(sig(k), sig(k) + m2, c.begin());
      if (p.penchoice == "CORREL") {
        const PenResult r = cov2cor(c.data(), kfit, mfit);
        if (!r.ok()) penalty_stop(r, pen_settings());
      }
      full2half(c.data(), half.data(), mfit, kfit);
      full2half(p.pentarget.ptr(1, 1), th.data(), mfit, kfit);
      const double logdet = logdet_of(half, kfit);
      pen += logdet + trace_ahb(mfit, kfit, half.data(), p.pentarget.ptr(1, 1)) - logdet_of(th, kfit) - kfit;
    }
  }

  // write
  fvalue += p.ptune * pen;
}

void get_ppentarget() {
  // set up
  auto& p = penalties;
  const int m = numbers.mfit, krand = numbers.krand;
  const int nn = m * (m + 1) / 2;
  if (!p.pentarget.allocated()) p.pentarget.alloc("pentarg", 1, m, 1, m, 0.0);
  p.pentarget.fill(0.0);
  std::vector<double> half(static_cast<std::size_t>(nn), 0.0);

  // compute: the target read, or made from the unpenalised estimates
  if (!plpool.make_pentarget) {
    const std::string name(fmt::trim(filenames.ptargetfile));
    std::error_code ec;
    if (!std::filesystem::exists(name, ec))
      zlm_stop_lines({fmt::free("Need file: \"" + name + "\" for shrinkage target"),
                      fmt::free("... file does not seem to exist !")});
    if (!open_input(io::kPenTargetIn, name)) target_read_error(name, nn);
    int got = 0;
    std::string_view s, tok;
    while (got < nn && next_input_line(io::kPenTargetIn, s) == LineRead::Ok) {
      io::FreeItems items(s);
      while (got < nn && items.next(tok)) {
        if (!io::parse_real(tok, half[static_cast<std::size_t>(got)])) target_read_error(name, nn);
        ++got;
      }
    }
    close_input(io::kPenTargetIn);
    if (got < nn) target_read_error(name, nn);
  } else {
    for (int k = 0; k <= krand; ++k)
      if (model.kkfit(k) != model.kkfit(0)) {
        std::string orders;
        for (int j = 0; j <= krand; ++j) orders += fmt::I(model.kkfit(j), 4);
        zlm_stop_lines({fmt::free("To make shrinkage target all RE matrices must be the same size"), orders});
      }
    const int order = model.kkfit(0);
    for (int k = 0; k <= krand; ++k)
      for (int i = 1; i <= order; ++i)
        for (int j = i; j <= order; ++j) half[static_cast<std::size_t>(ihmssf(i, j, m) - 1)] += plpool.sig(i, j, k);
    if (p.penchoice == "CORREL") {
      std::vector<double> full(static_cast<std::size_t>(m) * m);
      half2full(half.data(), full.data(), m, m);
      const PenResult r = cov2cor(full.data(), m, m);
      if (!r.ok()) penalty_stop(r, pen_settings());
      full2half(full.data(), half.data(), m, m);
    }
  }

  // check, and write
  check_pentarget(half.data());
  half2full(half.data(), p.pentarget.ptr(1, 1), m, m);
}

}  // namespace zl

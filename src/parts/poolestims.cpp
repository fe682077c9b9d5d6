#include "parts/poolestims.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/randomholds.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "output/summary.h"
#include "parts/poolparams.h"
#include "parts/poolreport.h"
#include "state/derivs.h"
#include "state/eigendec.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace zl {

namespace {

constexpr int kOut = io::kPoolEstimates;

void line(const std::string& s) { io::write_line(kOut, s); }

// A smallest eigenvalue below this many times the floor counts as held at
// the floor: the searches raise what falls below it to 1.001 times it and
// end, within their criteria, a little above that.
constexpr double kHeldAt = 2.0;

// The note on a matrix held at the eigenvalue floor, naming it.
std::string held_line(int k, double smallest) {
  const std::string name = k == 0 ? std::string("residual") : std::string(fmt::trim(model.krandom(k)));
  return "\"" + name + "\" held at the eigenvalue floor: smallest eigenvalue" + fmt::G(smallest, 12, 5) +
         " on the traits' units, SMALL =" + fmt::G(plpool.part_small, 12, 5);
}

[[noreturn]] void unreadable_best_point(const std::string& name) {
  zlm_stop_lines({fmt::free("Error: cannot read the best point of the run from \"" + name + "\"")});
}

// The copy of the best point: log L, the number of parameters and the
// tuning factor, then one line per matrix as model.cov holds it.
void write_copy(int itune, double xlike) {
  const std::string name = pool_copy_name(itune);
  io::open_unit(io::kPoolBestCopy, name, io::Mode::Replace);
  std::string head;
  put_point_value(head, xlike);
  fmt::put_count(head, estimates.nparm, 8);
  put_point_value(head, itune > 0 ? penalties.ptvec(itune) : 0.0);
  io::write_line(io::kPoolBestCopy, head);
  for (int k = 0; k <= numbers.krand; ++k) {
    const int kfit = model.kkfit(k);
    const int n = model.diagonal(k) ? kfit : kfit * (kfit + 1) / 2 * (k == 0 ? model.rr_resteps : 1);
    std::string s;
    for (int i = 1; i <= n; ++i) put_point_value(s, model.cov(i, k));
    io::write_line(io::kPoolBestCopy, s);
  }
  io::close_unit(io::kPoolBestCopy);
}

}  // namespace

double frobenius(const double* a, const double* b, int mfit) {
  double s1 = 0.0, s2 = 0.0;
  for (int j = 0; j < mfit; ++j) {
    const std::size_t c = static_cast<std::size_t>(j) * mfit;
    s1 += (a[c + j] - b[c + j]) * (a[c + j] - b[c + j]);
    for (int i = j + 1; i < mfit; ++i) s2 += (a[c + i] - b[c + i]) * (a[c + i] - b[c + i]);
  }
  return std::sqrt(s1 + 2.0 * s2);
}

std::string pool_copy_name(int itune) {
  const std::string base(fmt::trim(filenames.partbestfile));
  if (itune <= 0) return base + "_unpen";
  return base + "_t" + std::string(fmt::strip(fmt::G(penalties.ptvec(itune), 15, 6)));
}

void part_writestims(int itune) {
  // set up
  const int mfit = numbers.mfit, krand = numbers.krand, nq = numbers.nq;
  const std::size_t m2 = static_cast<std::size_t>(mfit) * mfit;
  auto& pp = plpool;

  // compute: the best point of the run, read back
  const std::string bestname(fmt::trim(filenames.partbestfile));
  if (!open_input(io::kBestIn, bestname)) unreadable_best_point(bestname);
  std::string_view first, tok;
  double xlike = 0.0;
  if (next_input_line(io::kBestIn, first) != LineRead::Ok) unreadable_best_point(bestname);
  io::FreeItems items(first);
  if (!items.next(tok) || !io::parse_real(tok, xlike)) unreadable_best_point(bestname);
  estimates.covvec.fill(0.0);
  double like = 0.0;
  if (!readbestpoint(-io::kBestIn, estimates.covvec, like, false, nullptr, bestname)) unreadable_best_point(bestname);
  close_input(io::kBestIn);
  Arr2<double> sig("sigmats", 1, static_cast<std::int64_t>(m2), 0, krand, 0.0);
  covvec2sig(sig);

  // write: the head of the section, and the copy of the best point
  io::open_unit(kOut, filenames.partestfile, io::Mode::Append);
  line("");
  if (itune == 0) {
    // as the estimates of an analysis count them: the covariances held at
    // zero are parameters, not estimated
    for (const std::string& l : parameter_count_lines(estimates.nparm, derivs.nparm2)) line(l);
  } else {
    line(std::string(78, '='));
    line(framed('=', " Tuning factor =" + fmt::F(penalties.ptvec(itune), 12, 5), 42));
  }
  if (penalties.npenal > 0) write_copy(itune, xlike);

  // compute: eigenvalues below part_small (on the traits' units) raised to
  // it; a matrix whose smallest eigenvalue lies below twice the floor is
  // held there, and is named
  alloc_eig(mfit);
  auto& ed = eigendec;
  std::vector<double> half(static_cast<std::size_t>(mfit) * (mfit + 1) / 2);
  std::vector<std::vector<double>> eigs(static_cast<std::size_t>(krand) + 1);
  std::vector<double> held(static_cast<std::size_t>(krand) + 1, 0.0);
  std::vector<char> is_held(static_cast<std::size_t>(krand) + 1, 0);
  bool scaled = false;
  for (int i = 1; i <= mfit; ++i) scaled = scaled || pool_unit(i) != 1.0;
  for (int k = 0; k <= krand; ++k) {
    const int kfit = model.kkfit(k);
    double* s = sig.ptr(1, k);
    pool_half_on_units(s, mfit, kfit, half.data());
    if (const EigStatus est =
            eigem(half.data(), ed.eig.ptr(1), numbers.zero, numbers.eigzer, ed.es, mfit, ed.vv.ptr(1, 1), kfit, ed.ineg);
        est != EigStatus::Ok)
      eigem_stop(est, kfit);
    bool low = false;
    auto& e = eigs[static_cast<std::size_t>(k)];
    for (int i = 1; i <= kfit; ++i) {
      low = low || ed.eig(i) < pp.part_small;
      e.push_back(std::max(ed.eig(i), pp.part_small));
    }
    if (kfit >= 1 && pp.part_small > 0.0 && ed.eig(kfit) < kHeldAt * pp.part_small) {
      held[static_cast<std::size_t>(k)] = ed.eig(kfit);
      is_held[static_cast<std::size_t>(k)] = 1;
    }
    // the covariances held at zero stay exactly 0 in the rebuilt matrix
    if (low)
      for (int i = 1; i <= kfit; ++i)
        for (int j = 1; j <= kfit; ++j) {
          double v = 0.0;
          for (int l = 1; l <= kfit; ++l) v += ed.vv(i, l) * e[static_cast<std::size_t>(l - 1)] * ed.vv(j, l);
          s[(i - 1) + static_cast<std::size_t>(j - 1) * mfit] =
              pool_held(k, std::min(i, j), std::max(i, j)) ? 0.0 : v * (pool_unit(i) * pool_unit(j));
        }
    if (scaled) {
      // the eigenvalues kept for the tables are those of the matrix itself
      full2half(s, half.data(), mfit, kfit);
      if (const EigStatus est =
              eigem(half.data(), ed.eig.ptr(1), numbers.zero, numbers.eigzer, ed.es, mfit, ed.vv.ptr(1, 1), kfit, ed.ineg);
          est != EigStatus::Ok)
        eigem_stop(est, kfit);
      for (int i = 1; i <= kfit; ++i) e[static_cast<std::size_t>(i - 1)] = ed.eig(i);
    }
    std::copy(s, s + m2, pp.sig.ptr(1, 1, k));
    std::copy(s, s + m2, pp.zig.ptr(1, 1, k, itune));
  }

  // compute: the phenotypic matrix
  Arr2<double> sigp("sigp", 1, mfit, 1, mfit, 0.0);
  bool phenvar = false;
  if (krand > 0) calc_phenvars(sig, phenvar, sigp);
  if (phenvar) std::copy(sigp.data(), sigp.data() + m2, pp.zig.ptr(1, 1, krand + 1, itune));

  // write: one block per matrix
  Arr1<std::string> sumlines("sumlines", 1, std::max(estimates.nsigz, 1), std::string(120, ' '));
  for (int k = 0; k <= krand; ++k) {
    line("");
    if (k == 0) {
      line(framed('*', " Estimates of residual covariances  ", 42));
    } else {
      const std::string name(fmt::trim(model.krandom(k)));
      line(framed('*', " Estimates for RE" + fmt::I(k, 3) + "   \"" + name + "\"  ", 33 + static_cast<int>(name.size())));
      line(std::string(6, ' ') + "Covariance structure = " + std::string(3, ' ') + std::string(fmt::trim(model.kovrnd(k))));
    }
    if (is_held[static_cast<std::size_t>(k)]) {
      const std::string what = held_line(k, held[static_cast<std::size_t>(k)]);
      line(std::string(6, ' ') + what);
      io::screen(" Pooling: " + what);
    }
    if (itune > 0) {
      const double d = frobenius(pp.sig.ptr(1, 1, k), pp.zig.ptr(1, 1, k, 0), mfit);
      line(std::string(6, ' ') + "F-norm diff(unpenal) =" + fmt::G(d, 12, 5));
      pp.fnorm(itune) += d;
    }
    write_covmat(k, model.kkfit(k), model.krfit(k), pp.sig.ptr(1, 1, k), sigp, phenvar, sumlines);
    // named after the block of their matrix, as the estimates of an
    // analysis name them
    for (const std::string& h : k == 0 ? held_residual_lines(false) : held_random_lines(k, false)) line(h);
    const auto& e = eigs[static_cast<std::size_t>(k)];
    for (std::size_t i = 0; i < e.size(); ++i) pp.eigall(static_cast<std::int64_t>(i) + 1, k, itune) = e[i];
  }
  if (phenvar) {
    line("");
    line(framed('*', " Estimates of phenotypic covariances  ", 43));
    if (itune > 0) {
      const double d = frobenius(sigp.data(), pp.zig.ptr(1, 1, krand + 1, 0), mfit);
      line(std::string(6, ' ') + "F-norm diff(unpenal) =" + fmt::G(d, 12, 5));
      pp.fnormp(itune) = d;
    }
    write_covmat(krand + 1, nq, nq, sigp.data(), sigp, false, sumlines);
    for (const std::string& h : held_phenotypic_lines(sigp)) line(h);
  }

  // write: the footer unless a penalised series follows
  if (penalties.npenal == 0) {
    write_zlmbottom(kOut);
  } else {
    io::close_unit(kOut);
  }
}

}  // namespace zl

// Pivot check of the AI matrix and the AI matrix files.
#include "maximise/aimatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "covariance/aiforms.h"
#include "covariance/bestpoint.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "maximise/newton.h"
#include "state/derivs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

PivotStatus ai_pivots(int kfit, const Arr1<double>& aa, const Arr1<double>& qq, const Arr1<int>& held,
                      double zero, bool details, FreeSet& fs, std::vector<std::string>& lines,
                      std::vector<double>& work) {
  // ---- set up: work copy, natural order, everything fixed ----
  const std::int64_t nn = static_cast<std::int64_t>(kfit) * (kfit + 1) / 2;
  work.assign(aa.ptr(1), aa.ptr(1) + nn);
  auto w = [&](int i, int j) -> double& { return work[ihmssf(i, j, kfit) - 1]; };
  std::vector<int> index(kfit + 1);
  std::vector<double> diag(kfit + 1);
  for (int i = 1; i <= kfit; ++i) {
    index[i] = i;
    diag[i] = aa(ihmii(i, kfit));
  }
  if (!fs.fixpar.allocated() || fs.fixpar.size() != kfit) {
    fs.fixpar.alloc("fixpar", 1, kfit);
    fs.fixpos.alloc("fixpos", 1, kfit);
    fs.vixpos.alloc("vixpos", 1, kfit);
  }
  fs.fixpar.fill(1);
  fs.fixpos.fill(0);
  fs.nparm2 = 0;
  auto user_fixed = [&](int i) { return held.allocated() && i <= held.hi() && held(i) != 0; };
  // A parameter that is not estimated never takes part, whatever its row
  // holds: the held ones go behind the others and are never pivoted.
  int kfree = 0;
  for (int i = 1; i <= kfit; ++i)
    if (!user_fixed(i)) index[++kfree] = i;
  for (int i = 1, k = kfree; i <= kfit; ++i)
    if (user_fixed(i)) index[++k] = i;

  // ---- factorise with diagonal pivoting ----
  for (int irow = 1; irow <= kfree; ++irow) {
    double pivot = -1e10;
    int ipiv = 0;
    for (int i = irow; i <= kfree; ++i) {
      double p = w(index[i], index[i]);
      if (p >= pivot) {
        pivot = p;
        ipiv = i;
      }
    }
    if (ipiv == 0) return PivotStatus::NoPivot;
    if (ipiv != irow) std::swap(index[irow], index[ipiv]);
    const int jj = index[irow];

    if (pivot < zero) {
      // The free set: the pivots taken, and every other parameter that is
      // neither fixed by the user nor exactly zero.
      if (pivot != 0.0 || details)
        lines.push_back(fmt::Line() << "AI matrix: Found pivot less than \"zero\" ..." << fmt::G(pivot, 13, 6)
                                    << fmt::I(irow, 5) << " of" << fmt::I(kfit, 5));
      fs.nparm2 = 0;
      for (int i = 1; i <= kfit; ++i) {
        if (details)
          lines.push_back(fmt::free(i, index[i], fs.fixpar(i) != 0, "parm", qq(i), "dia", diag[i]));
        if (!user_fixed(i) && qq(i) != 0.0) fs.fixpar(i) = 0;
        if (fs.fixpar(i) == 0) {
          ++fs.nparm2;
          fs.fixpos(i) = fs.nparm2;
          fs.vixpos(fs.nparm2) = i;
        }
      }
      if (details) lines.push_back(fmt::free("subset of parameters =", fs.nparm2, kfit));
      return PivotStatus::Ok;
    }

    if (details)
      lines.push_back(fmt::Line() << "AI" << fmt::I(irow, 5) << "  " << "pivot =" << fmt::F(pivot, 16, 6));
    fs.fixpar(jj) = 0;
    ++fs.nparm2;
    pivot = std::sqrt(pivot);
    w(jj, jj) = pivot;
    for (int jrow = irow + 1; jrow <= kfit; ++jrow) {
      const int j = index[jrow];
      w(jj, j) /= pivot;
      for (int krow = irow + 1; krow <= jrow; ++krow) {
        const int k = index[krow];
        w(j, k) -= w(jj, j) * w(jj, k);
      }
    }
  }

  // ---- every pivot accepted ----
  if (kfree == kfit) {
    fs.nparm2 = kfit;
    for (int k = 1; k <= kfit; ++k) {
      fs.fixpar(k) = 0;
      fs.vixpos(k) = k;
    }
    return PivotStatus::Ok;
  }
  fs.nparm2 = 0;
  for (int i = 1; i <= kfit; ++i) {
    if (user_fixed(i)) continue;
    fs.fixpar(i) = 0;
    fs.fixpos(i) = ++fs.nparm2;
    fs.vixpos(fs.nparm2) = i;
  }
  return PivotStatus::Ok;
}

Arr1<int> held_parameters(int kfit) {
  Arr1<int> held("held", 1, std::max(kfit, 1), 0);
  for (int i = 1; i <= kfit; ++i) held(i) = parameter_held(i);
  return held;
}

void check_hmatrix(int kfit, const Arr1<double>& aa, const Arr1<double>& qq) {
  FreeSet fs;
  fs.fixpar = std::move(derivs.fixpar);
  fs.fixpos = std::move(derivs.fixpos);
  fs.vixpos = std::move(derivs.vixpos);
  std::vector<std::string> lines;
  std::vector<double> work;
  const Arr1<int> held = held_parameters(kfit);
  // The pivots are judged on the parameters' own units (parameter_units),
  // as the Newton step is, so that a trait recorded in large units does
  // not make its parameters' pivots look like zero.  All 1 near unit scale.
  const std::vector<double> unit = parameter_units(kfit);
  const Arr1<double>* a = &aa;
  Arr1<double> scaled;
  if (std::any_of(unit.begin() + 1, unit.end(), [](double u) { return u != 1.0; })) {
    scaled = aa;
    for (int i = 1; i <= kfit; ++i)
      for (int j = i; j <= kfit; ++j)
        scaled(ihmssf(i, j, kfit)) *= unit[static_cast<std::size_t>(i)] * unit[static_cast<std::size_t>(j)];
    a = &scaled;
  }
  PivotStatus st = ai_pivots(kfit, *a, qq, held, numbers.zero, options.details, fs, lines, work);
  for (const auto& l : lines) io::screen(l);
  derivs.fixpar = std::move(fs.fixpar);
  derivs.fixpos = std::move(fs.fixpos);
  derivs.vixpos = std::move(fs.vixpos);
  derivs.nparm2 = fs.nparm2;
  if (st == PivotStatus::Ok) return;

  // No suitable pivot: the matrix as far as it was factorised.
  std::string all;
  for (double v : work) all += ' ' + fmt::free_item(v);
  const std::string head = " Routine CHECK_HMATRIX: no suitable pivot";
  io::screen(head);
  io::screen(all);
  log_line(head, true, true);
  log_line(all, false, false);
  stopzelmor();
}

void write_avinfo(double xlike) {
  // Both files are written under temporary names and take their own when
  // complete: a later sampling or summary run reads them, and a run stopped
  // while writing must leave the previous files, not empty or cut ones.
  const int nparm = estimates.nparm;

  // ---- "AvInfoCovs": covariance scale ----
  // written first: the stamp that ends "AvInfoParms" vouches for both
  if (!options.principal) {
    io::open_unit(io::kAiFiles, filenames.aicovsfile, io::Mode::Replace);
    io::write_line(io::kAiFiles, fmt::free(xlike));
    std::int64_t ij = 0;
    for (int i = 1; i <= nparm; ++i)
      for (int j = i; j <= nparm; ++j) {
        const double x = -derivs.devl2(++ij);
        io::write_line(io::kAiFiles, fmt::free(i, j, component_held(i) || component_held(j) ? 0.0 : x));
      }
    io::close_unit(io::kAiFiles);
  }

  // ---- "AvInfoParms": parameter scale, forms and pivot orders ----
  io::open_unit(io::kAiFiles, filenames.aiparsfile, io::Mode::Replace);
  io::write_line(io::kAiFiles, fmt::free(xlike, nparm));
  std::int64_t ij = 0;
  for (int i = 1; i <= nparm; ++i)
    for (int j = i; j <= nparm; ++j) {
      const double x = derivs.der2(++ij);
      io::write_line(io::kAiFiles, fmt::free(i, j, parameter_held(i) || parameter_held(j) ? 0.0 : x));
    }
  io::write_line(io::kAiFiles, " ");
  const int nval = model.rr_resteps * numbers.mfit;
  for (int m = 0; m <= numbers.krand; ++m) {
    std::string line = fmt::pad(par_form_name(estimates.para_form(m)), 8) + fmt::L(estimates.logdiagonals(m) != 0, 2);
    for (int k = 1; k <= nval; ++k) {
      if (k > 1 && (k - 1) % 40 == 0) {
        io::write_line(io::kAiFiles, line);
        line.clear();
      }
      fmt::put_count(line, estimates.index(k, m), 3);
    }
    io::write_line(io::kAiFiles, line);
  }
  // A run stopped after "BestPoint" but before these files leaves those of
  // the iterate before beside the new point, often with a log L that
  // differs in its last digits only: the checksum of the point they are
  // written beside tells a reader whether they belong to it.
  if (std::uint64_t sum = 0; bestpoint_checksum(filenames.bestfile, sum))
    io::write_line(io::kAiFiles, point_stamp(sum));
  io::close_unit(io::kAiFiles);
}

}  // namespace zl

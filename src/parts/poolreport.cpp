/*
 * Writes the report of a pooling run to the part estimates file, section by section.
 * write_partinfo opens the file for writing and must come first; write_pseudoped and side_by_side
 * append to it, and each closes it again when done. The figures come from plpool, which is also
 * changed on the way: write_partinfo stores the mean variances in pvbar and clears eigall after
 * printing its slot 0, and side_by_side replaces covariances in zig by ratios and correlations.
 * Results of the runs must therefore be put into eigall between those two calls.
 */
#include "parts/poolreport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "likelihood/penalty.h"
#include "parts/penpool.h"
#include "parts/poolparams.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace zl {

namespace {

void put_estimates_line(const std::string& s) { io::write_line(io::kPoolEstimates, s); }

// A random-effect title: the text, the effect number, its quoted name.
std::string re_title(const char* text, int k) {
  return std::string(text) + fmt::I(k, 3) + "   \"" + std::string(fmt::trim(model.krandom(k))) + "\"  ";
}

// Callers add a constant to this length to get the field end for framed. It has to cover 5 frame
// characters, the title text and the 10 characters re_title puts around the name: for the variance
// ratios, 5 + 38 + 10 = 53. A longer title needs a larger constant.
int name_length(int k) { return static_cast<int>(fmt::trim(model.krandom(k)).size()); }

// A label from column 1, "=" in column 25 and an integer in columns 26-31.
void put_count_line(const char* label, int n) {
  fmt::Line l;
  l << label;
  l.tab(25) << "=" << fmt::I(n, 6);
  put_estimates_line(l);
}

// A setting in 8 decimals, or in exponent form where those would not show
// it (a DELTAL of 1e-10 is no criterion of 0).
std::string setting_value(double v) {
  // The fixed form is read back and kept if it agrees with v to a relative 1e-6. 5e-5 shows as
  // 0.00005000 and stays, while 0.000123456 would show as 0.00012346, off by about 3e-5 of its
  // value, and goes to exponent form.
  const std::string f = fmt::F(v, 13, 8);
  if (v == 0.0 || std::fabs(std::strtod(f.c_str(), nullptr) - v) <= 1e-6 * std::fabs(v)) return f;
  return fmt::E(v, 13, 6);
}

void open_append() {
  io::open_unit(io::kPoolEstimates, filenames.partestfile, io::Mode::Append);
}

}  // namespace

// The text fills columns 6 to field_end and frame characters the rest, the line being as long as
// the larger of width and field_end. field_end must be at least 5, because the difference becomes
// an unsigned length. With 30, the text gets a field of 25 characters.
std::string framed(char frame, std::string_view text, int field_end, int width) {
  std::string s(static_cast<std::size_t>(std::max(width, field_end)), frame);
  const std::size_t n = static_cast<std::size_t>(field_end - 5);
  s.replace(5, n, fmt::pad(text, n));
  return s;
}

// Element 0 of itr(., p) is the number of traits in part p, and element i the pooled trait
// standing at position i there. The averaged eigenvalues must already be in slot 0 of
// plpool.eigall when this is called.
void write_partinfo() {
  // set up
  const auto& pp = plpool;
  const int nq = numbers.nq, krand = numbers.krand, mfit = numbers.mfit, nfiles = itsum.nfiles;
  io::open_unit(io::kPoolEstimates, filenames.partestfile, io::Mode::Write);
  write_zlmhead(io::kPoolEstimates, "Pooled estimates of covariance components");

  // write: settings and traits
  auto setting = [](const char* label, const std::string& value) {
    fmt::Line l;
    l << label;
    l.tab(25) << "=" << value;
    put_estimates_line(l);
  };
  setting(" Value for \"small\"", setting_value(pp.part_small));
  setting(" Convergence criterion", setting_value(pp.part_deltal));
  put_estimates_line("");
  // the screen says which criterion is in force: without a POOL block it
  // is 0, and the rounds of every run go on to their limit
  const std::string rounds = std::to_string(kPoolRounds);
  io::screen(" Pooling: convergence criterion (DELTAL) = " + std::string(fmt::strip(setting_value(pp.part_deltal))) +
             (pp.part_deltal > 0.0 ? ": a run ends at a round that gains less in log L, or after " + rounds + " rounds"
                                   : ": the rounds of every run go on to their limit of " + rounds));
  if (!(pp.part_deltal > 0.0))
    io::screen("   ... a parameter file without a POOL block has the criterion 0; a POOL block sets 5e-5 (DELTAL"
               " gives another)");
  setting(" No. of traits", fmt::I(nq, 7));
  for (int q = 1; q <= nq; ++q) {
    fmt::Line l;
    l.tab(26) << fmt::I(q, 7);
    l.tab(35) << fmt::A(fmt::trim(model.trait(q)), 20);
    put_estimates_line(l);
  }
  put_estimates_line("");
  setting(" No. of part analyses", fmt::I(nfiles, 7));

  // write: the parts, their weights in one column after the longest name
  int mtr = 0, flen = 0;
  for (int p = 1; p <= nfiles; ++p) {
    mtr = std::max(mtr, pp.itr(0, p));
    flen = std::max(flen, static_cast<int>(fmt::trim(itsum.fnames(p)).size()));
  }
  for (int p = 1; p <= nfiles; ++p) {
    std::string s = std::string(25, ' ') + fmt::I(p, 7) + fmt::I(pp.itr(0, p), 4) + "->";
    for (int i = 1; i <= pp.itr(0, p); ++i) s += fmt::I(pp.itr(i, p), 3);
    // The text before the name takes 38 characters plus 3 per trait, so padding to 39 + 3 mtr
    // lines up the names whatever the number of traits. With mtr = 3 and flen = 10 the names start
    // in column 52, the longest one's closing quote is in column 62, and the weights start in
    // column 63.
    fmt::Line l(fmt::pad(s, static_cast<std::size_t>(39 + 3 * mtr)));
    l << "  \"" << fmt::trim(itsum.fnames(p)) << "\"";
    if (options.weighted) l.tab(3 * mtr + 44 + flen) << fmt::F(itsum.weights(p), 12, 4);
    put_estimates_line(l);
  }

  // compute: where each trait stands in each part
  Arr2<int> at("posmap", 1, mfit, 1, std::max(nfiles, 1), 0);
  for (int p = 1; p <= nfiles; ++p)
    for (int i = 1; i <= pp.itr(0, p); ++i) at(pp.itr(i, p), p) = i;

  // write: per component the parts that estimate it (a value of 0 is no
  // estimate), their mean and range; per matrix its averaged eigenvalues
  plpool.pvbar.alloc("pvbar", 1, mfit, 0, krand, -1.0);
  int c = 0;
  for (int k = 0; k <= krand; ++k) {
    put_estimates_line("");
    put_estimates_line(fmt::pad(k == 0 ? framed('*', " Means & ranges for residual covariances  ", 48)
                         : framed('*', re_title(" Means & ranges for RE", k), name_length(k) + 38),
                  88));
    const int m = model.kkfit(k);
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j) {
        // Skipped before c is advanced: c indexes covnames, which has no entries for the
        // covariances of a diagonal structure.
        if (model.diagonal(k) && j != i) continue;
        ++c;
        int n = 0;
        double sum = 0.0, vmin = 0.0, vmax = 0.0;
        for (int p = 1; p <= nfiles; ++p) {
          const int a = at(i, p), b = at(j, p);
          if (a == 0 || b == 0) continue;
          // A part may hold the two traits in the opposite order, so its positions are sorted to
          // address the upper triangle.
          const double v = pp.pcovs(std::min(a, b), std::max(a, b), k, p);
          if (v == 0.0) continue;
          // The first estimate found sets both ends of the range; starting from the initial 0
          // would pull the minimum of positive values down to 0. Values of 2, 0 and 4 give n = 2,
          // mean 3 and range 2 to 4.
          vmin = n == 0 ? v : std::min(vmin, v);
          vmax = n == 0 ? v : std::max(vmax, v);
          sum += v;
          ++n;
        }
        std::string s = fmt::I(c, 4) + fmt::X(2) + fmt::pad(estimates.covnames(c), 14) + fmt::I(n, 6);
        // With fewer than two estimates there is no range to show. The held case is tested before
        // the others, so that a covariance fixed at zero is not reported as missing; the last
        // branch is left for a random effect's component without an estimate, where the run
        // pauses.
        if (n >= 2) {
          s += fmt::G(sum / n, 15, 6) + fmt::G(vmin, 15, 6) + fmt::G(vmax, 15, 6);
        } else if (pool_held(k, i, j)) {
          // no estimate, and none needed: the pooled value is 0 too
          s += fmt::G(0.0, 15, 6) + "  held at zero (not estimated)";
        } else if (n == 1 || k == 0) {
          s += fmt::G(sum, 15, 6);
        } else {
          s += fmt::G(0.0, 15, 6) + "  Missing estimate???";
          io::screen(s);
          zlm_pause();
        }
        put_estimates_line(s);
        if (i == j) plpool.pvbar(i, k) = n > 0 ? sum / n : 0.0;
      }
    put_estimates_line(" Eigenvalues of averaged covariance matrix");
    std::string s;
    for (int i = 1; i <= m; ++i) {
      fmt::put_real(s, fmt::Real::G, pp.eigall(i, k, 0), 14, 6);
      // Nine values go to a line, and the test on m writes out the last line, whether full or not.
      if (i % 9 == 0 || i == m) {
        put_estimates_line(s);
        s.clear();
      }
    }
  }

  // write
  plpool.eigall.fill(0.0);
  io::close_unit(io::kPoolEstimates);
}

void write_pseudoped() {
  // check inputs
  const auto& pp = plpool;
  const std::string label(fmt::trim(pp.pseudoped));
  // This label means no design, and returning before the file is opened leaves the report without
  // the section.
  if (label == "nonenon") return;

  // write: the kind and numbers of the design
  open_append();
  put_estimates_line("");
  put_estimates_line(framed('=', " Pseudo pedigree structure ", 36));
  // Stays true for the designs described by a family of nfam individuals, whose coefficients are
  // listed below. The two half-sib and full-sib designs print their counts instead, and an unknown
  // label gets just the heading and the closing rule.
  bool family = true;
  if (label == "pathalf") {
    put_estimates_line(" Paternal half-sib design");
    put_count_line(" No. of sires", pp.lsire);
    put_count_line(" No. of progeny/sire", pp.lpro);
    family = false;
  } else if (label == "fullsib") {
    put_estimates_line(" Hierarchical full-sib design");
    put_count_line(" No. of sires", pp.lsire);
    put_count_line(" No. of dams/sire", pp.ldam);
    put_count_line(" No. of progeny/dam", pp.lpro);
    family = false;
  } else if (label == "bondari") {
    put_estimates_line(" Bondari's design");
  } else if (label == "family7") {
    put_estimates_line(" Minimum 2 generation family");
  } else if (label == "famil11") {
    put_estimates_line(" Minimum 3 generation family");
  } else if (label == "famil17") {
    put_estimates_line(" Expanded Bondari's design ");
  } else if (label == "userdef") {
    put_estimates_line(" User defined structure");
  } else {
    family = false;
  }

  // write: the coefficient matrix of each random effect, row by row up to
  // the diagonal, 12 to a line
  if (family) {
    put_count_line(" No. of families", pp.lsire);
    put_count_line(" No. individuals/fam.", pp.nfam);
    for (int k = 1; k <= numbers.krand; ++k) {
      put_estimates_line("");
      put_estimates_line(framed(' ', re_title(" Coefficients for RE", k), name_length(k) + 36));
      for (int i = 1; i <= pp.nfam; ++i) {
        std::string s = fmt::I(i, 3) + " ";
        for (int j = 1; j <= i; ++j) {
          s += fmt::F(pp.pseucov(ihmssf(i, j, pp.nfam), k), 8, 4);
          // The break is made only when more elements follow, so row 12 ends on its own line
          // without an empty one after it, while row 13 carries its last element over. The 4
          // blanks match the width of the row number and its blank.
          if (j % 12 == 0 && j < i) {
            put_estimates_line(s);
            s = std::string(4, ' ');
          }
        }
        put_estimates_line(s);
      }
    }
  }
  put_estimates_line(std::string(78, '='));
  io::close_unit(io::kPoolEstimates);
}

namespace {

// A row of values of every run: the head in columns 1-19, the values from
// column 20, ten to a line, continuation lines from column 20.
void value_rows(const std::string& head, const std::vector<std::string>& values) {
  std::string s = fmt::pad(head, 19);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Breaking before a value rather than after it means that 10 values make one line and 11 make
    // two, with no empty line at the end.
    if (i > 0 && i % 10 == 0) {
      put_estimates_line(s);
      s = std::string(19, ' ');
    }
    s += values[i];
  }
  put_estimates_line(s);
}

// The fields are 13 wide, the width that fixed73 in side_by_side also fills, so a run keeps its
// column throughout the tables.
std::vector<std::string> general(const std::vector<double>& v) {
  std::vector<std::string> out;
  for (double x : v) out.push_back(fmt::real_field(fmt::Real::G, x, 13, 6));
  return out;
}

// The parts add up to 3 + 3 + 2 + 11 = 19 characters, the width value_rows reserves for a head.
std::string component_head(int i, int j, const std::string& name) {
  return fmt::I(i, 3) + fmt::I(j, 3) + "  " + fmt::pad(fmt::trim(name), 11);
}

}  // namespace

// Column t of the tables is run t, from 0 to npenal. The order of the sections matters: the
// covariances must be printed before the ratios are formed, since those are written over them in
// zig. A second call would therefore show ratios and correlations under the headings of the
// covariances.
void side_by_side() {
  // set up
  auto& pp = plpool;
  const int krand = numbers.krand, mfit = numbers.mfit, npenal = penalties.npenal, nq = numbers.nq;
  open_append();
  put_estimates_line("");
  put_estimates_line(framed('=', " Estimates side by side ", 30));

  // write: tuning factors and distances
  std::vector<double> runs;
  for (int t = 0; t <= npenal; ++t) runs.push_back(penalties.ptvec(t));
  put_estimates_line("");
  value_rows("Tuning factor", general(runs));
  // Run 0 is the one the distances are measured from, so its own entry is 0 and the stored norms
  // start at run 1.
  std::vector<double> fp = {0.0}, fs = {0.0};
  for (int t = 1; t <= npenal; ++t) fp.push_back(pp.fnormp(t)), fs.push_back(pp.fnorm(t));
  if (pp.krand1 > 0) {
    put_estimates_line("");
    value_rows("Froben. Norm-Phen", general(fp));
  }
  value_rows("Sum(Froben. Norm)", general(fs));

  // write: every component of every matrix, the phenotypic one last
  int c = 0;
  // The phenotypic matrix sits at index krand + 1 and is listed if krand1 reaches that far. It has
  // order nq, and the model's structure and the held covariances are not looked up for it.
  for (int k = 0; k <= pp.krand1; ++k) {
    const bool phen = k == krand + 1;
    put_estimates_line("");
    if (k == 0) {
      put_estimates_line(framed('*', " Estimates of residual covariances  ", 42));
    } else if (phen) {
      put_estimates_line(framed('*', " Estimates of phenotypic covariances  ", 44));
    } else {
      put_estimates_line(framed('*', re_title(" Estimates for RE", k), name_length(k) + 33));
    }
    const int order = phen ? nq : model.kkfit(k);
    const bool diag = !phen && model.diagonal(k);
    bool omitted = false;
    for (int i = 1; i <= order; ++i)
      for (int j = i; j <= order; ++j) {
        if (diag && j != i) continue;
        // The count moves on before the held test, so that an omitted covariance still uses up its
        // name in covnames and the later names stay with their components.
        ++c;
        if (!phen && pool_held(k, i, j)) {
          omitted = true;
          continue;
        }
        std::vector<double> v;
        for (int t = 0; t <= npenal; ++t) v.push_back(pp.zig(j, i, k, t));
        value_rows(component_head(i, j, estimates.covnames(c)), general(v));
      }
    if (omitted)
      put_estimates_line(fmt::free(k == 0 ? "Residual covariances fixed at zero omitted" : "Covariances held at zero omitted"));
  }

  // write: variance ratios and correlations of the random effects
  std::vector<double> cc(static_cast<std::size_t>(mfit) * mfit);
  for (int k = 1; k <= krand; ++k) {
    const int order = model.kkfit(k);
    for (int t = 0; t <= npenal; ++t) {
      // The correlations are made in a copy, because the covariances are needed intact until
      // cov2cor has scaled them; the copy spans the full mfit x mfit slice and keeps its leading
      // dimension.
      std::copy(pp.zig.ptr(1, 1, k, t), pp.zig.ptr(1, 1, k, t) + cc.size(), cc.begin());
      const PenResult r = cov2cor(cc.data(), order, mfit);
      if (!r.ok()) penalty_stop(r, pen_settings());
      for (int i = 1; i <= mfit; ++i) {
        // The phenotypic slot is the divisor and lies outside the range of k, so it is still
        // unchanged for each effect. A variance of 30 against a phenotypic one of 100 becomes 0.3.
        // The correlations replace the lower triangle, the half that is printed.
        pp.zig(i, i, k, t) = pp.zig(i, i, k, t) / pp.zig(i, i, krand + 1, t);
        for (int j = i + 1; j <= mfit; ++j) pp.zig(j, i, k, t) = cc[(j - 1) + static_cast<std::size_t>(i - 1) * mfit];
      }
    }
    put_estimates_line("");
    put_estimates_line(framed('*', re_title(" Variance ratios & correlations for RE", k), name_length(k) + 53));
    auto fixed73 = [&](int i, int j) {
      std::vector<std::string> v;
      // Seven characters and 6 blanks make up the 13 of a general field, which keeps the columns
      // under those of the covariances.
      for (int t = 0; t <= npenal; ++t) v.push_back(fmt::F(pp.zig(j, i, k, t), 7, 3) + fmt::X(6));
      return v;
    };
    for (int i = 1; i <= mfit; ++i) {
      value_rows(fmt::I(i, 3) + fmt::I(i, 3) + "  V.ratio ", fixed73(i, i));
      for (int j = i + 1; j <= mfit; ++j) value_rows(fmt::I(i, 3) + fmt::I(j, 3) + "  Correl.", fixed73(i, j));
    }
  }

  // write: the eigenvalues of every matrix
  for (int k = 0; k <= krand; ++k) {
    put_estimates_line("");
    put_estimates_line(k == 0 ? framed('*', " Eigenvalues for Residual ", 36)
                : framed('*', re_title(" Eigenvalues for RE", k), name_length(k) + 36));
    for (int i = 1; i <= mfit; ++i) {
      std::vector<double> v;
      // Slot t holds the eigenvalues of run t; a slot not filled since write_partinfo cleared the
      // array prints as zeros.
      for (int t = 0; t <= npenal; ++t) v.push_back(pp.eigall(i, k, t));
      value_rows(fmt::I(i, 3) + fmt::X(5) + "E.value ", general(v));
    }
  }
}

}  // namespace zl

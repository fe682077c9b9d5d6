// The model summary "SumModel.out" (and "model.tex" under --voran).
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "output/summary.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl {

namespace {

void put(const std::string& s) {
  std::string_view t = fmt::trim(s);
  io::write_line(io::kSumModel, t);
}

// I4, 2X, q, A, q, T20, I7, T29, 2G13.6, 1X, 2G13.6
std::string stat_line(int t, std::string_view name, std::int64_t n, double mean, double sd, double mn, double mx) {
  fmt::Line l;
  l << fmt::I(t, 4) << "  " << fmt::quoted_trimmed(name);
  l.tab(20).count(n, 7);
  const auto G = fmt::Real::G;
  l.tab(29).real(G, mean, 13, 6).real(G, sd, 13, 6) << " ";
  l.real(G, mn, 13, 6).real(G, mx, 13, 6);
  return l.str();
}

// head, then ten numbers per line from column 20 on.
void number_rows(const std::string& head, const std::vector<std::int64_t>& v) {
  std::size_t k = 0;
  do {
    fmt::Line l(k == 0 ? head : std::string());
    l.tab(20);
    for (std::size_t j = 0; j < 10 && k < v.size(); ++j, ++k) l.count(v[k], 7);
    put(l.str());
  } while (k < v.size());
}

// Column heads "nrec", "mean", "sdev", "min.", "max." after lead, at
// column 23 and from column c on, 13 (or 14 after sdev) columns apart.
std::string column_heads(const std::string& lead, int c, int gap_min) {
  fmt::Line l(lead);
  l.tab(23) << "nrec";
  l.tab(c) << "mean";
  l.tab(c + 13) << "sdev";
  l.tab(c + 13 + gap_min) << "min.";
  l.tab(c + 26 + gap_min) << "max.";
  return l.str();
}

// The trait blocks of a section of the file.  With one model for all
// traits the first trait's block stands for all while every trait's
// figures there are the first's; the traits' records can differ (a trait
// missing on some lines leaves a level of an interaction, or a value of a
// covariable, to the others only), and then every trait has its block,
// as with a model of its own.
int section_blocks(const std::function<bool(int t)>& same_as_first) {
  const int nq = numbers.nq;
  if (!options.equal_model) return nq;
  for (int t = 2; t <= nq; ++t)
    if (!same_as_first(t)) return nq;
  return 1;
}

bool fixed_alike(int t) {
  for (int i = 1; i <= numbers.nfix(1); ++i)
    if (levels.fx_nlev(i, t) != levels.fx_nlev(i, 1)) return false;
  return true;
}

bool extra_alike(int t) {
  for (int i = 1; i <= numbers.next(1); ++i)
    if (levels.ex_nlev(i, t) != levels.ex_nlev(i, 1)) return false;
  return true;
}

// (The counts of a nested covariable per level of its nesting effect are
// those of the data lines under one model, kept with the first trait.)
bool covariables_alike(int t) {
  const auto& m = means;
  for (int i = 1; i <= numbers.ncov(1); ++i)
    if (m.cv_nrec(i, t) != m.cv_nrec(i, 1) || m.cv_xbar(i, t) != m.cv_xbar(i, 1) || m.cv_var(i, t) != m.cv_var(i, 1) ||
        m.cv_min(i, t) != m.cv_min(i, 1) || m.cv_max(i, t) != m.cv_max(i, 1))
      return false;
  return true;
}

bool controls_alike(int t) {
  const auto& m = means;
  for (int i = 1; i <= numbers.nmeta(1); ++i)
    if (m.mm_nrec(i, t) != m.mm_nrec(i, 1) || m.mm_xbar(i, t) != m.mm_xbar(i, 1) || m.mm_var(i, t) != m.mm_var(i, 1) ||
        m.mm_min(i, t) != m.mm_min(i, 1) || m.mm_max(i, t) != m.mm_max(i, 1))
      return false;
  return true;
}

void write_model_tex() {
  if (options.details) io::screen(fmt::free("start model.tex"));
  int nq = numbers.nq;
  io::open_unit(io::kModelTex, "model.tex", io::Mode::Write);
  auto out = [](const std::string& s) { io::write_line(io::kModelTex, s); };
  auto cmd = [](int t) { return "\\trr" + fmt::I(t, t < 10 ? 1 : 2); };
  for (int t = 1; t <= nq; ++t) out("\\newcommand{" + cmd(t) + "}{" + std::string(fmt::trim(model.trait(t))) + "}");
  for (const char* s : {"\\begin{table}", "\\caption{Characteristics of the data structure}",
                        "\\begin{tabular}{@{}l rrrrr@{} }", "\\toprule"})
    out(s);
  out("Trait & No. rec.s & Mean & S.Dev. & Min. & Max. \\\\ ");
  out("\\midrule");
  for (int t = 1; t <= nq; ++t)
    out(" " + cmd(t) + "&" + fmt::I(means.nrec(t), 8) + "&" + fmt::G(means.tr_xbar(t), 14, 6) + "&" +
        fmt::G(means.tr_var(t), 14, 6) + "&" + fmt::G(means.tr_min(t), 14, 6) + "&" + fmt::G(means.tr_max(t), 14, 6) +
        "\\\\");
  out("\\bottomrule\\end{tabular}\\end{table}");
  out("\\begin{table}");
  out("\\caption{No. of individuals with pairs of traits}");
  std::string spec = "\\begin{tabular}{@{}l ";
  int pieces = 1;
  for (int t = 1; t <= nq; ++t) {
    if (++pieces > 30) {
      out(spec);
      spec.clear();
      pieces = 1;
    }
    spec += "r";
  }
  out(spec + "@{} }");
  out("\\toprule");
  std::string head;
  for (int t = 1; t <= nq; ++t) head += "&" + cmd(t);
  out(head + " \\\\");
  out("\\midrule");
  for (int t = 1; t <= nq; ++t) {
    std::string row = cmd(t);
    for (int j = 1; j <= t; ++j) row += "&" + fmt::I(combinations.pairs(t, j), 8);
    out(row + "\\\\");
  }
  out("\\bottomrule\\end{tabular}\\end{table}");
  io::close_unit(io::kModelTex);
  if (options.details) io::screen(fmt::free("end model.tex"));
}

}  // namespace

void write_modelsum() {
  // set up
  int nq = numbers.nq;
  io::open_unit(io::kSumModel, std::string(fmt::trim(filenames.summodfile)), io::Mode::Write);
  write_zlmhead(io::kSumModel, "Summary of information from Set-up step");
  write_zlmfiles(io::kSumModel);

  // write: traits
  put((fmt::Line() << " No. of traits").tab(25) << "=" << fmt::I(nq, 4));
  put(column_heads(" ", 34, 14));
  for (int t = 1; t <= nq; ++t) {
    put(stat_line(t, model.trait(t), means.nrec(t), means.tr_xbar(t), means.tr_var(t), means.tr_min(t), means.tr_max(t)));
    if (means.nrecskip.allocated() && means.nrecskip(t) > 0 && !options.nreconly)
      put((fmt::Line().tab(20).count(means.nrecskip(t), 7) << "   records ignored ").str());
  }
  if (options.weighted) {
    auto& wa = weightedanal;
    put(" Weighted analysis: weight = \"" + std::string(fmt::trim(wa.weightname)) + "\"");
    for (int t = 1; t <= nq; ++t)
      put(stat_line(t, model.trait(t), means.nrec(t), wa.wt_xbar(t), wa.wt_var(t), wa.wt_min(t), wa.wt_max(t)));
  }
  if (nq > 1 && options.equal_model) put(" Same model for all traits");

  // write: pairs of traits, the records of each trait on the diagonal
  if (nq > 1) {
    put("");
    put(" Numbers of individuals/records for pairs of traits ");
    std::vector<std::int64_t> v;
    for (int t = 1; t <= nq; ++t) v.push_back(t);
    number_rows("    ", v);
    for (int t = 1; t <= nq; ++t) {
      combinations.pairs(t, t) = static_cast<std::int32_t>(means.nrec(t));
      v.clear();
      for (int j = 1; j <= nq; ++j) v.push_back(combinations.pairs(t, j));
      number_rows(fmt::I(t, 4) + "  " + fmt::quoted_trimmed(model.trait(t)), v);
    }
  }

  // write: covariables
  if (numbers.mcov > 0) {
    put("");
    put(" Covariables");
    const int nblocks = section_blocks(covariables_alike);
    for (int t = 1; t <= nblocks; ++t) {
      if (nblocks > 1 && numbers.ncov(t) > 0) put(column_heads(fmt::I(t, 2) + fmt::quoted_trimmed(model.trait(t)), 34, 14));
      for (int i = 1; i <= numbers.ncov(t); ++i) {
        put(stat_line(i, model.covar(i, t), means.cv_nrec(i, t), means.cv_xbar(i, t), means.cv_var(i, t),
                      means.cv_min(i, t), means.cv_max(i, t)));
        if (!mudmap.cv_nested(i, t) || covmeans.cnest_nrec.empty()) continue;
        int e = mudmap.cv_nesteffno(i, t);
        int mcov = std::max(numbers.mcov, 1);
        for (std::int64_t l = 1; l <= covmeans.nest_lev; ++l) {
          std::int64_t n = covmeans.cnest_nrec[covmeans.at(l, i, t, mcov)];
          if (n == 0) continue;
          std::int32_t code = e > 0 ? levels.fx_codes(e, t)(l) : levels.ex_codes(-e, t)(l);
          // a level or code past its six columns widens the line, the
          // fields after it moved on rather than written over it
          std::string ln = "      ";
          fmt::put_count(ln, l, 6);
          fmt::put_count(ln, code, 6);
          ln.resize(std::max<std::size_t>(ln.size(), 19), ' ');
          fmt::put_count(ln, n, 7);
          ln.resize(std::max<std::size_t>(ln.size(), 28), ' ');
          fmt::put_real(ln, fmt::Real::G, covmeans.cnest_xbar[covmeans.at(l, i, t, mcov)], 13, 6);
          put(ln);
        }
      }
    }
  }

  // write: control variables of random regressions
  if (options.randreg) {
    put("");
    put(" Control variable(s) in RR analysis");
    const int nblocks = section_blocks(controls_alike);
    for (int t = 1; t <= nblocks; ++t) {
      if (nblocks > 1) put(" Trait no =" + fmt::I(t, 5));
      put(column_heads(" ", 33, 13));
      for (int i = 1; i <= numbers.nmeta(t); ++i)
        put(stat_line(i, model.rricontrol(i, t), means.mm_nrec(i, t), means.mm_xbar(i, t), means.mm_var(i, t),
                      means.mm_min(i, t), means.mm_max(i, t)));
    }
  }

  // write: fixed, random and extra effects
  if (numbers.mfix > 0) {
    put("");
    put(" Fixed effects");
    const int nblocks = section_blocks(fixed_alike);
    for (int t = 1; t <= nblocks; ++t) {
      put((fmt::Line() << fmt::I(t, 2) << " " << fmt::quoted_trimmed(model.trait(t))).tab(23) << "nlev");
      for (int i = 1; i <= numbers.nfix(t); ++i)
        put((fmt::Line() << fmt::I(i, 4) << "  " << fmt::quoted_trimmed(model.fixed(i, t))).tab(20).count(levels.fx_nlev(i, t), 7));
    }
  }
  if (numbers.krand > 0) {
    put("");
    put((fmt::Line() << " Random effects").tab(23) << "nlev");
    for (int k = 1; k <= numbers.krand; ++k) {
      fmt::Line l;
      l << fmt::I(k, 4) << "  " << fmt::quoted_trimmed(model.krandom(k));
      l.tab(20).count(levels.rn_nlev(k, 1), 7) << "    " << std::string(fmt::trim(model.kovrnd(k)));
      if (options.socialint && k == socialeffects.kksocial) l << "    " << "\"social\" effect";
      put(l.str());
    }
  }
  if (numbers.mext > 0) {
    put("");
    put(" Extra effects");
    const int nblocks = section_blocks(extra_alike);
    for (int t = 1; t <= nblocks; ++t) {
      std::int64_t sum = 0;
      for (int i = 1; i <= numbers.next(t); ++i) sum += levels.ex_nlev(i, t);
      if (sum <= 0) continue;
      put((fmt::Line() << fmt::I(t, 2) << " " << fmt::quoted_trimmed(model.trait(t))).tab(23) << "nlev");
      for (int i = 1; i <= numbers.next(t); ++i)
        put((fmt::Line() << fmt::I(i, 4) << "  " << fmt::quoted_trimmed(model.extra(i, t))).tab(20).count(levels.ex_nlev(i, t), 7));
    }
  }
  write_zlmbottom(io::kSumModel);
  if (options.voran) write_model_tex();
}

}  // namespace zl

#include "output/subsetests.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "output/summary.h"
#include "state/combinations.h"
#include "state/datafile.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"

namespace zl {

std::string subset_results_name(const std::vector<int>& codes) {
  std::string name = "EstimSubSet";
  for (std::size_t q = 0; q < codes.size(); ++q) {
    if (q > 0) name += '+';
    name += std::to_string(codes[q]);
  }
  return name + ".dat";
}

std::string full_real(double v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::optional<PartModelLimit> part_results_limit() {
  // The starting values of the whole model are the one way to go on from
  // part analyses such combinations do not take.
  const std::string no_file = ": part analyses of such a model write no part-results file";
  const std::string from_parts = "starting from the part analyses' estimates (their \"SumEstimates.out\")";
  if (options.sigam) {
    std::string joint;
    for (int k = 1; k <= numbers.krand && joint.empty(); ++k)
      if (model.krandom(k).find('+') != std::string::npos) joint = fmt::trimmed(model.krandom(k));
    return PartModelLimit{"correlated random effects (VARIANCE " + fmt::quoted_trimmed(joint) + ")",
                          "their joint matrix spans two random effects" + no_file,
                          "fit all traits in one analysis, " + from_parts};
  }
  if (options.randreg)
    return PartModelLimit{"a random regression model (ANALYSIS " + std::string(numbers.nq > 1 ? "MRR" : "RR") + ")",
                          "its matrices are of regression coefficients, not of traits" + no_file,
                          "fit all traits in one random regression analysis, " + from_parts};
  if (residualvars.peq_model) {
    const std::string pe = fmt::trimmed(model.krandom(residualvars.krndpeq));
    return PartModelLimit{"a PEQ effect (RAN " + pe + " PEQ)",
                          "it is absorbed into the residual covariances" + no_file,
                          "fit the permanent environment as RAN " + pe +
                              " IDE on a data column holding the animal's code again (manual, section 9.2)"};
  }
  return std::nullopt;
}

namespace {

constexpr int kList = io::kSubSetsList;
constexpr int kFile = io::kPartResults;

void put_results_line(const std::string& s) { io::write_line(kFile, s); }

// A free-format line of values at full precision.
void put_values(const std::vector<double>& v) {
  std::string s;
  for (double x : v) {
    s += ' ';
    s += full_real(x);
  }
  put_results_line(s);
}

void put_counts(const std::vector<std::int64_t>& v) {
  std::string s;
  for (std::int64_t x : v) {
    s += ' ';
    s += fmt::free_item(x);
  }
  put_results_line(s);
}

// The matrix of effect k by trait, nq x nq column-major: the estimate of a
// matrix fitted for all traits as it stands, else spread onto the traits
// it is fitted for (model.kqrun), zero elsewhere.
std::vector<double> by_trait(const Arr2<double>& sig, int k) {
  const int nq = numbers.nq, mfit = numbers.mfit, kfit = model.kkfit(k);
  std::vector<double> hh(static_cast<std::size_t>(nq) * nq, 0.0);
  auto at = [&](int i, int j) -> double& { return hh[static_cast<std::size_t>(j - 1) * nq + (i - 1)]; };
  if (kfit == nq) {
    for (int j = 1; j <= nq; ++j)
      for (int i = 1; i <= nq; ++i) at(i, j) = sig_el(sig, mfit, i, j, k);
  } else {
    for (int i = 1; i <= kfit; ++i) {
      const int iq = model.kqrun(i, k);
      for (int j = i; j <= kfit; ++j) {
        const int jq = model.kqrun(j, k);
        at(jq, iq) = at(iq, jq) = sig_el(sig, mfit, j, i, k);
      }
    }
  }
  return hh;
}

// Counts of records, pairs and levels: zeros in a run that read no data
// (results for the stored best point), whose count arrays hold nothing.
std::int64_t nrec_of(int q) {
  const auto& a = means.nrec;
  return !options.bestonly && a.allocated() && q >= a.lo() && q <= a.hi() ? a(q) : 0;
}
std::int64_t pairs_of(int i, int j) {
  const auto& a = combinations.pairs;
  return !options.bestonly && a.allocated() && i <= a.hi1() && j <= a.hi2() ? a(i, j) : 0;
}
std::int64_t nlev_of(int k) {
  const auto& a = levels.rn_nlev;
  return !options.bestonly && a.allocated() && k >= a.lo1() && k <= a.hi1() ? a(k, a.lo2()) : 0;
}

}  // namespace

void write_subset_ests(const Arr2<double>& sig, const Arr1<std::string>& sumlines) {
  // check inputs: the parts of such a model cannot be combined, so no
  // file is written whose blocks the model does not hold
  if (const std::optional<PartModelLimit> limit = part_results_limit()) {
    errl_set(1, fmt::free("No part-results file written: --itsum and --pool do not take " + limit->what));
    write_errlines(1, 1, false);
    return;
  }

  // set up: the name from the data's trait codes
  const int nq = numbers.nq, krand = numbers.krand;
  std::vector<int> codes;
  // A trait given by its number, not renumbered, keeps its number as code.
  for (int q = 1; q <= nq; ++q) codes.push_back(datafile.iq_oldno(q) > 0 ? datafile.iq_oldno(q) : q);
  const std::string name = subset_results_name(codes);

  // write: traits and their codes.  The file is written under a
  // temporary name and takes its own when complete, and the list names it
  // only then: a run stopped on the way leaves the results of the last
  // complete run, never a cut file.
  io::open_unit(kFile, name, io::Mode::Replace);
  std::string line = fmt::I(nq, 4);
  for (int q = 1; q <= nq; ++q) {
    if (q > 1 && (q - 1) % 30 == 0) {
      put_results_line(line);
      line.clear();
    }
    line += "  " + std::string(fmt::trim(model.trait(q)));
  }
  put_results_line(line);
  line.clear();
  for (int q = 1; q <= nq; ++q) {
    fmt::put_count(line, codes[static_cast<std::size_t>(q - 1)], 4);
    if (q % 30 == 0 || q == nq) {
      put_results_line(line);
      line.clear();
    }
  }

  // write: the matrices
  for (int k = 0; k <= krand; ++k) {
    put_results_line(fmt::I(k, 4) + fmt::I(model.kkfit(k), 4) + fmt::X(4) + fmt::pad(model.krandom(k), 20));
    const std::vector<double> hh = by_trait(sig, k);
    for (int q = 1; q <= nq; ++q) {
      std::vector<double> row;
      for (int j = 1; j <= nq; ++j) row.push_back(hh[static_cast<std::size_t>(j - 1) * nq + (q - 1)]);
      put_values(row);
    }
  }

  // write: counts
  put_results_line(" ");
  std::vector<std::int64_t> n;
  for (int q = 1; q <= nq; ++q) n.push_back(nrec_of(q));
  put_counts(n);
  n.clear();
  for (int i = 1; i <= nq; ++i)
    for (int j = i; j <= nq; ++j) n.push_back(pairs_of(i, j));
  put_counts(n);
  n.clear();
  for (int k = 1; k <= krand; ++k) n.push_back(nlev_of(k));
  put_counts(n);
  if (options.voran) {
    put_results_line(" ");
    for (int i = 1; i <= estimates.nsigz && i <= sumlines.hi(); ++i) put_results_line(std::string(fmt::trim(sumlines(i))));
  }
  io::close_unit(kFile);

  // write: the line of the list, appended
  const std::string list(fmt::trim(filenames.subsetfile));
  io::open_unit(kList, list, io::Mode::Append);
  io::write_line(kList, name + fmt::F(1.0, 16, 4) + fmt::X(5));
  io::close_unit(kList);
  io::screen(name + fmt::F(1.0, 16, 4));
  runresults.summary_files.emplace_back(name, "the part-analysis results");
  runresults.summary_files.emplace_back(list, "a line added naming them");
}

}  // namespace zl

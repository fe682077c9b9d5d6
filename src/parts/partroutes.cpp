#include "parts/partroutes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "output/subsetests.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

namespace {

// A refused model: the lines the route has always shown first, and the
// combination with why and what to do instead.
struct Refusal {
  std::vector<std::string> head;
  PartModelLimit limit;
};

const char* option_of(PartRoute route) {
  switch (route) {
    case PartRoute::Subsets: return "--subset";
    case PartRoute::IterativeSum: return "--itsum";
    case PartRoute::Pooling: break;
  }
  return "--pool";
}

std::string trait_list(const std::vector<int>& traits) {
  std::string s;
  for (int t : traits) s += " " + std::to_string(t);
  return s;
}

// Pooling takes each part's matrices as the mean squares of one pseudo
// design of all traits: every matrix at full rank (one of lower rank has
// a zero eigenvalue at every point, so no point of the pooled likelihood
// would be valid) and every random effect fitted for every trait.
std::optional<PartModelLimit> pooling_limit() {
  const int krand = numbers.krand;
  int mfit = 0;
  for (int k = 0; k <= krand; ++k) mfit = std::max(mfit, model.kkfit(k));
  const std::string itsum_or = "combine the parts by --itsum, which takes it, or pool ";
  for (int k = 0; k <= krand; ++k)
    if (model.krfit(k) != model.kkfit(k))
      return PartModelLimit{fmt::free("a matrix fitted at reduced rank: matrix", k, fmt::quoted_trimmed(model.krandom(k)),
                                      "of rank", model.krfit(k), "and order", model.kkfit(k))
                                .substr(1),
                            "pooling needs every matrix at full rank: one of lower rank has a zero eigenvalue at every "
                            "point, where the pooled likelihood has no valid point",
                            itsum_or + "a model with every matrix at full rank (no PC)"};
  for (int k = 1; k <= krand; ++k)
    if (model.kkfit(k) < mfit)
      return PartModelLimit{fmt::free("a random effect fitted for some traits only: effect", k,
                                      fmt::quoted_trimmed(model.krandom(k)), "for trait(s)" + trait_list(effect_traits(k)),
                                      "of the", mfit, "traits")
                                .substr(1),
                            "pooling takes each part's matrices as those of one pseudo design of all traits, so every "
                            "random effect must be fitted for every trait",
                            itsum_or + "the traits that share all random effects (a parameter file of those traits)"};
  return std::nullopt;
}

// The MODEL lines of a chosen subset (three traits or more) carry no mean.
std::optional<PartModelLimit> subset_mean_limit() {
  const int size = model.subset_type;
  if (size < 3) return std::nullopt;
  for (int q = 1; q <= numbers.nq; ++q)
    if (model.mean(q))
      return PartModelLimit{fmt::free("a MEAN line (trait", q, fmt::quoted_trimmed(model.trait(q)) + ") in a subset of",
                                      size, "traits (--subset" + std::to_string(size) + ")")
                                .substr(1),
                            "the MODEL lines of a subset of three or more traits carry no MEAN line",
                            "write the files of pairs (--subset2) or single traits (--subset1), which carry the MEAN "
                            "lines, and add the other traits of the subset to one of them by hand"};
  return std::nullopt;
}

std::optional<Refusal> refusal(PartRoute route) {
  if (std::optional<PartModelLimit> limit = part_results_limit()) {
    Refusal r{{}, *limit};
    if (route == PartRoute::Subsets) {
      r.head.push_back("Run to set up parameter file(s) for subsets of traits only");
      if (options.sigam) {
        r.head.push_back("This option is not valid for correlated random effects");
      } else if (options.randreg) {
        r.head.push_back("This option is not valid for random regression models");
      }
    } else if (route == PartRoute::Pooling) {
      r.head.push_back("\"Penpool\" not implemented for this type of model");
    }
    return r;
  }
  std::optional<PartModelLimit> own;
  if (route == PartRoute::Pooling) own = pooling_limit();
  if (route == PartRoute::Subsets) own = subset_mean_limit();
  if (!own) return std::nullopt;
  Refusal r{{}, *own};
  if (route == PartRoute::Subsets)
    r.head = {"Run to set up parameter file(s) for subsets of traits only", "no mens options for subsets >2"};
  return r;
}

}  // namespace

std::vector<int> effect_traits(int k) {
  std::vector<int> t;
  const auto& kq = model.kqrun;
  for (int i = 1; i <= model.kkfit(k); ++i)
    t.push_back(kq.allocated() && i <= kq.hi1() && k >= kq.lo2() && k <= kq.hi2() && kq(i, k) > 0 ? kq(i, k) : i);
  return t;
}

void check_part_model(PartRoute route) {
  // check inputs
  const std::optional<Refusal> r = refusal(route);
  if (!r) return;

  // write: the route's own lines, then the combination, why and instead
  int n = 0;
  for (const std::string& h : r->head) errl_set(++n, fmt::free(h));
  errl_set(++n, fmt::free(std::string(option_of(route)) + " does not take " + r->limit.what));
  errl_set(++n, fmt::free("  ... " + r->limit.why));
  errl_set(++n, fmt::free("  ... instead: " + r->limit.instead));
  write_errlines(1, n, true);
}

}  // namespace zl

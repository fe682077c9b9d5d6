#include "pedigree/ggshares.h"

#include <algorithm>
#include <utility>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "state/geneticgroups.h"
#include "state/options.h"

namespace zl {

namespace {

// Lines of a file are shown cut to this many characters.
constexpr std::size_t kShownLen = 88;

// share_stop: what is wrong with record rec (line 1, after the file and
// the record), how shares are written (line 2) and the line; ends the run.
[[noreturn]] void share_stop(const ShareLayout& L, std::int64_t rec, std::string_view line, const std::string& what) {
  const auto& GG = geneticgroups;
  errl_set(1, fmt::free(L.file + ", record", rec, ": " + what));
  errl_set(2, fmt::free(" ... an animal has " + std::to_string(GG.nggroups) +
                        " shares, whole numbers from 0 to the scale, here " + fmt::free_item(GG.ggscale) +
                        ", that add up to it"));
  errl_set(3, "    ... last line read : " + fmt::quoted(fmt::trim(line.substr(0, std::min(line.size(), kShownLen)))));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

// The share no. g, for a message: by its number among the shares, so that
// the pedigree file and the codes file say the same of the same shares.
std::string share_at(int g) { return "genetic-group share no. " + std::to_string(g); }

}  // namespace

ShareLayout pedigree_share_layout(const pedfile::Layout& L) {
  ShareLayout S;
  S.file = "Pedigree file " + pedfile::shown_name();
  S.first = L.ggcol;
  S.width = L.width;
  // the columns in their order on the line
  std::vector<std::pair<int, std::string>> cols;
  cols.emplace_back(1, options.siremodel ? "sire, its sire, maternal grandsire" : "animal, sire, dam");
  if (L.nid > 3) cols.back().second += ", maternal grand-dam";
  if (L.sexcol > 0) cols.emplace_back(L.sexcol, "sex code");
  if (L.inbrcol > 0) cols.emplace_back(L.inbrcol, "inbreeding coefficient");
  if (L.ggcol > 0) cols.emplace_back(L.ggcol, std::to_string(L.ngg) + " genetic-group shares");
  std::sort(cols.begin(), cols.end());
  for (const auto& c : cols) S.fields += (S.fields.empty() ? "" : ", ") + c.second;
  return S;
}

ShareLayout codes_share_layout(const std::string& cname) {
  const bool s1 = options.s1step;
  ShareLayout S;
  S.file = "Codes file " + fmt::quoted(cname);
  S.first = s1 ? 4 : 3;
  S.width = S.first - 1 + geneticgroups.nggroups;
  S.fields = std::string("level, code, ") + (s1 ? "genotype status (1 not genotyped, 2 genotyped), " : "") +
             std::to_string(geneticgroups.nggroups) + " genetic-group shares";
  if (!s1) S.hint = " (a genotype status only with --s1step)";
  return S;
}

void read_shares(const ShareLayout& L, std::int64_t rec, std::string_view line, const pedfile::Items& it,
                 std::vector<std::int64_t>& shares) {
  // check inputs: a value too many or too few moves every share of the
  // line (a genotype status read as a share, a share read as a sex code)
  const int ngg = geneticgroups.nggroups;
  if (it.size() != L.width) {
    // counted in shares where they end the line and the line reaches them
    const bool last = L.first - 1 + ngg == L.width && it.size() >= L.first - 1;
    share_stop(L, rec, line,
               last ? "the line holds " + std::to_string(it.size() - L.first + 1) + " genetic-group shares, " +
                          std::to_string(ngg) + " expected" + L.hint
                    : "the line holds " + std::to_string(it.size()) + " values, " + std::to_string(L.width) +
                          " expected: " + L.fields + L.hint);
  }

  // compute
  shares.resize(static_cast<std::size_t>(ngg));
  for (int g = 1; g <= ngg; ++g) {
    const std::string_view tok = it.v[static_cast<std::size_t>(L.first - 2 + g)];
    if (!io::parse_int(tok, shares[static_cast<std::size_t>(g - 1)]))
      share_stop(L, rec, line, share_at(g) + " is not written as a whole number: " + fmt::quoted(tok));
  }
}

void check_shares(const ShareLayout& L, std::int64_t rec, std::string_view line, const pedfile::Items& it,
                  std::vector<std::int64_t>& shares) {
  // compute: each share, then their sum, exactly: no share is above the
  // scale, so the whole-number sum cannot overflow before it is above it
  read_shares(L, rec, line, it, shares);
  const double scale = geneticgroups.ggscale;
  std::int64_t sum = 0;
  double shown = 0.0;  // the sum for the message
  bool above = false;
  for (std::size_t g = 0; g < shares.size(); ++g) {
    const std::int64_t x = shares[g];
    const std::string at = share_at(static_cast<int>(g) + 1);
    if (x < 0) share_stop(L, rec, line, at + " is negative: " + std::to_string(x));
    if (static_cast<double>(x) > scale)
      share_stop(L, rec, line, at + " is above the scale " + fmt::free_item(scale) + ": " + std::to_string(x));
    shown += static_cast<double>(x);
    if (!above) {
      sum += x;
      above = static_cast<double>(sum) > scale;
    }
  }
  if (above || static_cast<double>(sum) != scale)
    share_stop(L, rec, line,
               "the genetic-group shares add up to " + fmt::free_item(shown) + ", not to the scale " +
                   fmt::free_item(scale));
}

}  // namespace zl

#include "recode/socialgroups.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/zlmroutines.h"
#include "data/datapass.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/codes.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/socialeffects.h"

namespace zl {

namespace {

// The members of every group of every trait as the pass meets them, before
// the sizes are known: the limit of the SOCIAL line is checked once all are
// counted, so that its message can name the group and the size needed.
// Membership is looked up in a hash set, as a group may outgrow the limit
// by far (a group column that is one code throughout) before the stop.
struct Groups {
  int ngmax = 0;
  std::vector<std::vector<std::int32_t>> members;  // (g, q) at (q-1) ngmax + g-1
  std::unordered_set<std::uint64_t> known;         // (g, q, level) of every member
  int over_g = 0, over_q = 0;                      // the first group met that outgrew the limit
  std::int32_t over_code = 0;                      // its code

  std::size_t slot(int g, int q) const {
    return static_cast<std::size_t>(q - 1) * static_cast<std::size_t>(ngmax) + static_cast<std::size_t>(g - 1);
  }
  std::uint64_t key(int g, int q, std::int32_t lev) const {
    return (static_cast<std::uint64_t>(slot(g, q)) << 32) | static_cast<std::uint32_t>(lev);
  }
  std::vector<std::int32_t>& of(int g, int q) { return members[slot(g, q)]; }
  bool has(int g, int q, std::int32_t lev) const { return known.count(key(g, q, lev)) != 0; }
  // add: lev joins group g of trait q, unless it is a member already;
  // false when it was
  bool add(int g, int q, std::int32_t lev) {
    if (!known.insert(key(g, q, lev)).second) return false;
    of(g, q).push_back(lev);
    return true;
  }
};

// A group member without a record of the trait: the line of the data file
// that names it holds the trait's missing-value code.
struct LeftOut {
  int q = 0, g = 0;
  std::int32_t code = 0, lev = 0;
  bool operator<(const LeftOut& o) const { return std::tie(q, g, code) < std::tie(o.q, o.g, o.code); }
  bool operator==(const LeftOut& o) const { return q == o.q && g == o.g && code == o.code; }
};

// social_level: the level of code in the table of trait q's social effect
// (ped: its animals are those of a relationship matrix); 0 when absent.
std::int32_t social_level(std::int32_t code, int q, bool ped) {
  const int i = socialeffects.ksocial(q);
  int k = model.nranno(i, q);
  if (k == 0 && options.sigam) k = model.nranno2(i, q);
  const std::int64_t nlev = levels.rn_nlev(k, 1);
  return ped ? find_code(code, nlev, pedigreelist.idwec.ptr(1, pedigreelist.iranno(k)))
             : find_code(code, nlev, levels.rn_codes(k, 1));
}

// group_code and group_level: the group of data line rec for trait q, a
// level of the fixed (lsocial > 0) or extra effect named on the SOCIAL line;
// level 0 when the code is not in that effect's table.
std::int32_t group_code(const DataRecord& rec, int q) {
  const int l = socialeffects.lsocial(q);
  return code_of(rec(l > 0 ? mudmap.fx_dcolno(l, q) : mudmap.ex_dcolno(-l, q)));
}
std::int32_t group_level(std::int32_t c, int q) {
  const int l = socialeffects.lsocial(q);
  return l > 0 ? find_code(c, levels.fx_nlev(l, q), levels.fx_codes(l, q))
               : find_code(c, levels.ex_nlev(-l, q), levels.ex_codes(-l, q));
}

// check_own_code: the social column of a record holds the animal whose
// social effect acts on its mates, so it must be the record's own animal,
// the code of its subject column.  A mate's code there is the plain sign
// of a column read as "who acts on me": the run would go on as another
// model.  Nothing can be said when the social column is the subject column.
void check_own_code(const DataRecord& rec, int q, std::int32_t id) {
  const int col = mudmap.rn_dcolno(socialeffects.ksocial(q), q);
  if (!mudmap.subject.allocated() || q > mudmap.subject.hi()) return;
  const int sub = mudmap.subject(q);
  if (sub < 1 || sub == col) return;
  const std::int32_t own = code_of(rec(sub));
  if (own == id) return;
  const std::string eff = fmt::quoted_trimmed(socialeffects.social_effect);
  errl_set(1, fmt::free("***** ERROR in social groups : data record", datafile.ndatrec, "of animal", own, "holds", id,
                        "in the column of the social effect " + eff));
  errl_set(2, fmt::free("      ... that column must hold the animal's own code, as its subject column does: the"));
  errl_set(3, fmt::free("      animal is the group member whose social effect acts on its mates, and the mates"));
  errl_set(4, fmt::free("      are found through the group column " + fmt::quoted_trimmed(socialeffects.social_group)));
  write_errlines(1, 4, true);
}

// add_member: the animal of the usable data line rec joins its social group
// of trait q (ped: the trait's social effect has a relationship matrix),
// unless it is a member already.
void add_member(const DataRecord& rec, int q, bool ped, Groups& gr) {
  const auto& se = socialeffects;
  const std::int32_t id = code_of(rec(mudmap.rn_dcolno(se.ksocial(q), q)));
  check_own_code(rec, q, id);
  const std::int32_t lev = social_level(id, q, ped);
  if (lev == 0) {
    const int i = se.ksocial(q);
    int k = model.nranno(i, q);
    if (k == 0 && options.sigam) k = model.nranno2(i, q);
    not_found(id, i, q, 1, levels.rn_nlev(k, 1));
  }

  const std::int32_t c = group_code(rec, q);
  const std::int32_t g = group_level(c, q);
  if (g == 0) {
    const int l = se.lsocial(q);
    if (l > 0) not_found(c, l, q, 2, levels.fx_nlev(l, q));
    io::screen(fmt::free("code not found for social group", l));
    stopzelmor();
  }
  if (!gr.add(g, q, lev)) return;
  if (static_cast<int>(gr.of(g, q).size()) > se.mxsgsize && gr.over_g == 0) {
    gr.over_g = g;
    gr.over_q = q;
    gr.over_code = c;
  }
}

// note_left_out: a line naming an animal and its group whose trait q holds
// the missing-value code.  Codes not in their tables are kept too: such an
// animal is no member of any group.
void note_left_out(const DataRecord& rec, int q, bool ped, std::vector<LeftOut>& out) {
  const std::int32_t g = group_level(group_code(rec, q), q);
  if (g == 0) return;  // a group without a recorded member: nobody's mates
  const std::int32_t id = code_of(rec(mudmap.rn_dcolno(socialeffects.ksocial(q), q)));
  out.push_back({q, g, id, social_level(id, q, ped)});
}

// The stop of a group larger than the SOCIAL line allows, naming the first
// group met that outgrew it, its size, and the size every group fits in.
[[noreturn]] void stop_group_size(Groups& gr, int nq) {
  const auto& se = socialeffects;
  int largest = 0, over = 0;
  for (int q = 1; q <= nq; ++q)
    for (int g = 1; g <= gr.ngmax; ++g) {
      const int n = static_cast<int>(gr.of(g, q).size());
      largest = std::max(largest, n);
      if (n > se.mxsgsize) ++over;
    }
  const int n = static_cast<int>(gr.of(gr.over_g, gr.over_q).size());
  const int l = se.lsocial(gr.over_q);
  const std::string name(fmt::trim(l > 0 ? model.fixed(l, gr.over_q) : model.extra(-l, gr.over_q)));
  errl_set(1, fmt::free("Maximum size given for social group excceded!", se.mxsgsize));
  errl_set(2, fmt::free(" ... group", gr.over_code, "of \"" + name + "\" (trait " + std::to_string(gr.over_q) + ") has", n,
                        "members"));
  errl_set(3, fmt::free(" ...", over, "group(s) exceed the size given; the largest has", largest,
                        "members: give at least", largest, "on the SOCIAL line"));
  write_errlines(1, 3, true);
  stopzelmor();
}

// report_left_out: how many group members without a record of a trait
// were left out of their groups (a member with a record elsewhere in its
// group counts as a member), trait by trait, on the screen and in the log.
void report_left_out(std::vector<LeftOut>& out, const Groups& gr, int nq) {
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::vector<int> count(static_cast<std::size_t>(nq) + 1, 0);
  for (const LeftOut& x : out)
    if (x.lev == 0 || !gr.has(x.g, x.q, x.lev)) ++count[static_cast<std::size_t>(x.q)];
  for (int q = 1; q <= nq; ++q) {
    const int n = count[static_cast<std::size_t>(q)];
    if (n == 0) continue;
    const std::string name = model.trait.allocated() ? " (" + std::string(fmt::trim(model.trait(q))) + ")" : "";
    errl_set(1, fmt::free("Social groups of trait", q) + name + ": " + std::to_string(n) +
                    " group member(s) without a record left out of their groups");
    errl_set(2, fmt::free(" ... their social effects on the recorded members of their groups are not in the model"));
    write_errlines(1, 2, false);
  }
}

}  // namespace

void collect_socgroups(DataPass& pass) {
  // set up
  auto& se = socialeffects;
  int nq = numbers.nq;
  int mobs = std::max(numbers.mobs, 1);
  datavecs.igroup.alloc("igroup", 1, mobs, 0);
  se.nsgroups.alloc("nsgroups", 1, nq, 0);
  se.sgrbar.alloc("sgrbar", 1, nq, 0.0);
  int g_max = 0;
  for (int q = 1; q <= nq; ++q) {
    int l = se.lsocial(q);
    g_max = std::max(g_max, l > 0 ? levels.fx_nlev(l, q) : levels.ex_nlev(-l, q));
    se.social(se.ksocial(q), q) = 1;
  }
  se.ngmax = std::max(g_max, 1);
  Groups gr;
  gr.ngmax = se.ngmax;
  gr.members.resize(static_cast<std::size_t>(se.ngmax) * static_cast<std::size_t>(nq));
  bool all_traits = options.equal_model;
  Arr1<int> ped("ped", 1, nq, 0);  // the social effect of the trait has a relationship matrix
  for (int q = 1; q <= nq; ++q) ped(q) = pedigree_based(cov_option(model.covrand(se.ksocial(q), q)));
  auto missing = [](const DataRecord& rec, int q) {
    return rec(mudmap.tr_dcolno(q)) == static_cast<double>(datafile.missvalue(q));
  };

  // compute: the members of each group, in the order first met; under one
  // model a data line counts for every trait observed on it, as each of
  // its observations takes its own trait's effects.  A line whose trait is
  // missing makes its animal no member: its social effect on its mates is
  // left out of the model, and the count of such members is reported.
  std::vector<LeftOut> left_out;
  DataRecord rec;
  bool usable = false;
  while (pass.next_read(rec, usable)) {
    if (!usable) {
      const int lo = all_traits ? 1 : rec.trait, hi = all_traits ? nq : rec.trait;
      if (lo < 1 || hi > nq) continue;
      for (int q = lo; q <= hi; ++q)
        if (missing(rec, q)) note_left_out(rec, q, ped(q), left_out);
      continue;
    }
    for (int q = all_traits ? 1 : rec.trait; q <= (all_traits ? nq : rec.trait); ++q) {
      if (all_traits && nq > 1 && missing(rec, q)) {
        note_left_out(rec, q, ped(q), left_out);
        continue;
      }
      add_member(rec, q, ped(q), gr);
    }
  }
  if (gr.over_g != 0) stop_group_size(gr, nq);

  // compute: the member tables, numbers and sizes of the groups, with
  // room for the largest group found (the SOCIAL line only bounds it)
  se.mxmates = 0;
  for (const auto& m : gr.members) se.mxmates = std::max(se.mxmates, static_cast<int>(m.size()));
  se.nmates.alloc("nmates", 1, se.ngmax, 1, nq, 0);
  se.idmates.assign(static_cast<std::size_t>(se.mxmates) * static_cast<std::size_t>(se.ngmax) *
                        static_cast<std::size_t>(nq),
                    0);
  datavecs.igroup.fill(0);
  for (int q = 1; q <= nq; ++q) {
    std::int64_t members = 0;
    for (int g = 1; g <= se.ngmax; ++g) {
      const auto& m = gr.of(g, q);
      const int n = static_cast<int>(m.size());
      se.nmates(g, q) = n;
      for (int k = 1; k <= n; ++k) se.mate(k, g, q) = m[static_cast<std::size_t>(k - 1)];
      if (n > 0) ++se.nsgroups(q);
      members += n;
    }
    se.sgrbar(q) = se.nsgroups(q) > 0 ? static_cast<double>(members) / se.nsgroups(q) : 0.0;
  }
  numbers.maxnr = (std::max(mobs + 33, 100) + se.mxmates) * (numbers.mrand + numbers.mfix) * nq;

  // write
  report_left_out(left_out, gr, nq);
  if (options.verbose) {
    std::string a = " No. of social groups", b = " Mean group size ";
    for (int q = 1; q <= nq; ++q) {
      a += " " + fmt::free_item(se.nsgroups(q));
      b += " " + std::string(fmt::strip(fmt::F(se.sgrbar(q), 12, 2)));
    }
    io::screen(a);
    io::screen(b);
    io::screen(fmt::free("Maximum group size ", se.mxmates));
  }
  pass.rewind();
}

}  // namespace zl

#include "recode/socialgroups.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

// add_member: the animal of data line rec joins its social group of trait
// q (ped: the trait's social effect has a relationship matrix), unless it
// is a member already.
void add_member(const DataRecord& rec, int q, bool ped) {
  auto& se = socialeffects;
  const int i = se.ksocial(q);
  std::int32_t id = code_of(rec(mudmap.rn_dcolno(i, q)));
  int k = model.nranno(i, q);
  if (k == 0 && options.sigam) k = model.nranno2(i, q);
  std::int64_t nlev = levels.rn_nlev(k, 1);
  std::int32_t lev = ped
                         ? find_code(id, nlev, pedigreelist.idwec.ptr(1, pedigreelist.iranno(k)))
                         : find_code(id, nlev, levels.rn_codes(k, 1));
  if (lev == 0) not_found(id, i, q, 1, nlev);

  int l = se.lsocial(q);
  std::int32_t g = 0;
  if (l > 0) {
    std::int32_t c = code_of(rec(mudmap.fx_dcolno(l, q)));
    g = find_code(c, levels.fx_nlev(l, q), levels.fx_codes(l, q));
    if (g == 0) not_found(c, l, q, 2, levels.fx_nlev(l, q));
  } else {
    std::int32_t c = code_of(rec(mudmap.ex_dcolno(-l, q)));
    g = find_code(c, levels.ex_nlev(-l, q), levels.ex_codes(-l, q));
    if (g == 0) {
      io::screen(fmt::free("code not found for social group", l));
      stopzelmor();
    }
  }
  int& n = se.nmates(g, q);
  bool member = false;
  for (int m = 1; m <= n && !member; ++m) member = se.mate(m, g, q) == lev;
  if (member) return;
  if (n + 1 > se.mxsgsize) {
    errl_set(1, fmt::free("Maximum size given for social group excceded!", se.mxsgsize));
    write_errlines(1, 1, true);
  }
  se.mate(++n, g, q) = lev;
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
  se.nmates.alloc("nmates", 1, se.ngmax, 1, nq, 0);
  se.idmates.assign(static_cast<std::size_t>(std::max(se.mxsgsize, 0)) * static_cast<std::size_t>(se.ngmax) *
                        static_cast<std::size_t>(nq),
                    0);
  bool all_traits = options.equal_model;
  Arr1<int> ped("ped", 1, nq, 0);  // the social effect of the trait has a relationship matrix
  for (int q = 1; q <= nq; ++q) ped(q) = pedigree_based(cov_option(model.covrand(se.ksocial(q), q)));

  // compute: the members of each group, in the order first met; under one
  // model a data line counts for every trait observed on it, as each of
  // its observations takes its own trait's effects
  DataRecord rec;
  while (pass.next(rec)) {
    for (int q = all_traits ? 1 : rec.trait; q <= (all_traits ? nq : rec.trait); ++q) {
      if (all_traits && nq > 1 && rec(mudmap.tr_dcolno(q)) == static_cast<double>(datafile.missvalue(q))) continue;
      add_member(rec, q, ped(q));
    }
  }


  // compute: numbers and sizes of the groups
  datavecs.igroup.fill(0);
  se.mxmates = 0;
  for (int q = 1; q <= nq; ++q) {
    std::int64_t members = 0;
    for (int g = 1; g <= se.ngmax; ++g) {
      int n = se.nmates(g, q);
      if (n > 0) ++se.nsgroups(q);
      members += n;
      se.mxmates = std::max(se.mxmates, n);
    }
    se.sgrbar(q) = se.nsgroups(q) > 0 ? static_cast<double>(members) / se.nsgroups(q) : 0.0;
  }
  numbers.maxnr = (std::max(mobs + 33, 100) + se.mxmates) * (numbers.mrand + numbers.mfix) * nq;

  // write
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

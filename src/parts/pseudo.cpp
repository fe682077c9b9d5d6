#include "parts/pseudo.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "parfile/poolopts.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/plpool.h"

namespace zl {

namespace {

// One animal of a family's pedigree: members are 1..nfam, animals outside
// the family higher numbers; 0 is an unknown parent.
struct PedAnimal {
  int id, sire, dam;
};

// A built-in family: its animals with parents listed before offspring, and
// whether a member without a dam in the pedigree has its own dam entered
// as its parent ("family7") or standing apart, related to nobody.
struct PedFamily {
  int nfam = 0;
  std::vector<PedAnimal> animals;
  bool own_dam_is_parent = false;
};

PedFamily family_pedigree(std::string_view label) {
  if (label == "family7")
    return {7, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 2}, {5, 1, 2}, {6, 1, 3}, {7, 1, 3}}, true};
  if (label == "bondari")  // outside: S 9, D1 10, D2 11, P 12, Q 13
    return {8,
            {{9, 0, 0}, {10, 0, 0}, {11, 0, 0}, {12, 0, 0}, {13, 0, 0}, {1, 9, 10}, {2, 9, 10}, {3, 9, 11},
             {4, 9, 11}, {5, 12, 1}, {6, 12, 1}, {7, 4, 13}, {8, 4, 13}},
            false};
  if (label == "famil11")
    return {11,
            {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 3}, {5, 1, 3}, {6, 2, 3}, {7, 2, 3}, {8, 2, 4}, {9, 2, 4},
             {10, 1, 7}, {11, 1, 7}},
            false};
  if (label == "famil17")  // outside: U 18, V 19, W 20, X 21
    return {17,
            {{1, 0, 0},   {2, 0, 0},   {3, 0, 0},   {4, 0, 0},    {9, 0, 0},    {18, 0, 0},   {19, 0, 0},
             {20, 0, 0},  {21, 0, 0},  {5, 1, 2},   {6, 1, 2},    {7, 1, 3},    {8, 1, 3},    {10, 4, 5},
             {11, 4, 5},  {12, 8, 9},  {13, 8, 9},  {14, 18, 11}, {15, 19, 11}, {16, 12, 20}, {17, 12, 21}},
            false};
  return {};
}

}  // namespace

FamilyMatrices builtin_family(std::string_view label) {
  // set up: every member without a dam gets one of its own, a founder
  PedFamily fam = family_pedigree(label);
  FamilyMatrices out;
  if (fam.nfam == 0) return out;
  const int nfam = fam.nfam;
  int next_id = 0;
  for (const PedAnimal& a : fam.animals) next_id = std::max(next_id, a.id);
  std::vector<int> mdam(static_cast<std::size_t>(nfam) + 1, 0);
  std::vector<PedAnimal> own;
  for (PedAnimal& a : fam.animals) {
    if (a.id > nfam) continue;
    if (a.dam == 0) {
      own.push_back({++next_id, 0, 0});
      if (fam.own_dam_is_parent) a.dam = next_id;
      mdam[static_cast<std::size_t>(a.id)] = next_id;
    } else {
      mdam[static_cast<std::size_t>(a.id)] = a.dam;
    }
  }
  std::vector<PedAnimal> ped = own;
  ped.insert(ped.end(), fam.animals.begin(), fam.animals.end());

  // compute: additive relationships by the tabular method
  const int n = static_cast<int>(ped.size());
  std::map<int, int> pos;
  for (int i = 0; i < n; ++i) pos[ped[static_cast<std::size_t>(i)].id] = i;
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  auto A = [&](int i, int j) -> double& { return a[static_cast<std::size_t>(i) * n + j]; };
  for (int i = 0; i < n; ++i) {
    const PedAnimal& x = ped[static_cast<std::size_t>(i)];
    const int s = x.sire ? pos.at(x.sire) : -1, d = x.dam ? pos.at(x.dam) : -1;
    for (int j = 0; j < i; ++j) {
      const double v = 0.5 * ((s >= 0 ? A(s, j) : 0.0) + (d >= 0 ? A(d, j) : 0.0));
      A(i, j) = A(j, i) = v;
    }
    A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
  }

  // write: the three matrices of the members, half-stored
  const std::size_t nff = static_cast<std::size_t>(nfam) * (nfam + 1) / 2;
  out.nfam = nfam;
  out.genetic.assign(nff, 0.0);
  out.maternal.assign(nff, 0.0);
  out.common.assign(nff, 0.0);
  for (int i = 1; i <= nfam; ++i)
    for (int j = i; j <= nfam; ++j) {
      const std::size_t p = static_cast<std::size_t>(ihmssf(i, j, nfam) - 1);
      const int di = mdam[static_cast<std::size_t>(i)], dj = mdam[static_cast<std::size_t>(j)];
      out.genetic[p] = A(pos.at(i), pos.at(j));
      out.maternal[p] = A(pos.at(di), pos.at(dj));
      out.common[p] = i == j || di == dj ? 1.0 : 0.0;
    }
  return out;
}

void set_igenhfs() {
  // set up
  auto& pp = plpool;
  pp.ires = 0;
  pp.ll = pp.pseudoped == "pathalf" ? 2 : 3;

  // compute: one random effect is the genetic one
  if (numbers.krand == 1) {
    pp.igen = 1;
    pp.icsq = -1;
    const std::string opt(fmt::trim(model.kovrnd(1)));
    if (opt == "NRM" || opt == "GIN") return;
    if (options.minpar) {
      errl_set(1, fmt::free("Can not check that single RE is a genetic effect"));
      errl_set(2, fmt::free(" ... continuing assuming it is"));
      write_errlines(1, 2, false);
      return;
    }
    zlm_stop_lines({fmt::free("ERROR: pseudo pedigree"), fmt::free("Single RE does not have covariance option NRM")});
  }

  // compute: of two or more, effects 1 and 2 are a genetic and a common
  // environmental one
  const std::string o1(fmt::trim(model.kovrnd(1))), o2(fmt::trim(model.kovrnd(2)));
  if (o1 == "NRM" && o2 == "IDE") {
    pp.igen = 1;
    pp.icsq = 2;
  } else if (o1 == "IDE" && o2 == "NRM") {
    pp.igen = 2;
    pp.icsq = 1;
  } else {
    zlm_stop_lines({fmt::free("ERROR: pseudo pedigree"), fmt::free("Cannot find pair of RE with covariance options NRM and IDE"),
                    fmt::free("Specify family structure explicitly via USR option")});
  }
}

void pseudo_inbuilt() {
  // check inputs: each coded effect has the option of its role
  auto& pp = plpool;
  pp.kqvec(0) = pp.ires;
  int n = 0;
  auto role = [&](int k, const char* what, const char* opt) {
    if (k <= 0) return;
    pp.kqvec(++n) = k;
    const std::string have(fmt::trim(model.kovrnd(k)));
    if (have != opt)
      zlm_stop_lines({fmt::free("Mismatch pseudo family: RE numbers & covariance option"),
                      fmt::free(std::string(what), k, " " + have)});
  };
  role(pp.igen, "  Direct additive genetic", "NRM");
  role(pp.imat, "  Maternal additive genetic", "NRM");
  role(pp.icsq, "  Maternal permanent environ.", "IDE");

  // write: the family's matrices into the columns of the coded effects
  const FamilyMatrices fam = builtin_family(pp.pseudoped);
  auto put = [&](int k, const std::vector<double>& m) {
    if (k <= 0) return;
    for (int i = 1; i <= pp.nff; ++i) pp.pseucov(i, k) = m[static_cast<std::size_t>(i - 1)];
  };
  put(pp.igen, fam.genetic);
  put(pp.imat, fam.maternal);
  put(pp.icsq, fam.common);
}

void design_setup() {
  // set up: the options the code lines gave
  auto& pp = plpool;
  const int krand = numbers.krand;
  if (pp.kovcode.allocated())
    for (int k = 1; k <= krand; ++k)
      if (!pp.kovcode(k).empty()) model.kovrnd(k) = pp.kovcode(k);
  pp.ll = 1;

  // compute: the design by the number of random effects, without PSEUPED
  if (!pp.pseuped_set) {
    if (krand == 0) {
      pp.pseudoped = "nonenon";
      pp.nfam = 1;
      pp.lsire = 1;
      pp.ires = 0;
      pp.igen = pp.icsq = pp.imat = -1;
      pp.kqvec.alloc("kqvec", 0, krand, 0);
      set_pseucov();
    } else if (krand == 1) {
      pp.pseudoped = "pathalf";
      pp.lsire = 10;
      pp.lpro = 4;
      set_igenhfs();
    } else if (krand == 2) {
      pp.pseudoped = "fullsib";
      pp.lsire = 10;
      pp.ldam = 5;
      pp.lpro = 4;
      set_igenhfs();
    } else {
      zlm_stop_lines({fmt::free("Model with more than 2 random effects"),
                      fmt::free(" -> No \"default\" pseudo pedigree structure available"),
                      fmt::free("You need to supply a family structure via the USR option")});
    }
    return;
  }

  // compute: the design of the PSEUPED line
  if (pp.pseudoped == "pathalf" || pp.pseudoped == "fullsib") set_igenhfs();
  if (pp.pseuped_inbuilt) pseudo_inbuilt();
}

}  // namespace zl

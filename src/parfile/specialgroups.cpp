// SPECIAL options that give effects of the model a special meaning: social
// effects, genetic groups and SNP effects.
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "base/zlmroutines.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"
#include "state/snp_analyses.h"
#include "state/socialeffects.h"

namespace zl::parfile {

namespace {

constexpr int kMaxQtl = 10;

// The next item, cut to a name; the reader error err when there is none.
std::string next_name(ParReader& r, const char* err) {
  r.next_var();
  if (!r.has_item()) r.rdpar_err(err);
  return cut(r.item(), kNameLen);
}

// The random effect 1..krand named name; -1 when there is none.
int random_no(std::string_view name) {
  for (int k = 1; k <= numbers.krand; ++k)
    if (same_name(model.krandom(k), name)) return k;
  return -1;
}

}  // namespace

void social_option(ParReader& r) {
  // check inputs
  auto& s = socialeffects;
  if (model.anal_type != 3 && model.anal_type != 4)
    zlm_stop_lines({fmt::free("SOCIAL models only available for RR analyses")});
  if (options.principal) zlm_stop_lines({fmt::free("SOCIAL models not available for PC analyses")});
  if (s.lsocial.allocated()) zlm_stop_lines({fmt::free("SOCIAL: only one social effect can be given"), fmt::free(
                                                  "\"" + std::string(fmt::trim(r.pline)) + "\"")});

  // set up
  int nq = numbers.nq;
  s.lsocial.alloc("lsocial", 1, nq, 0);
  s.ksocial.alloc("ksocial", 1, nq, 0);
  options.socialint = true;
  s.dilmode.clear();
  r.first_item();
  s.social_effect = next_name(r, "Name for \"social\" effect !");
  s.social_group = next_name(r, "Name for \"social\" group !");
  r.next_var();
  if (!r.has_item()) r.rdpar_err("Max. size of \"social\" group !");
  // Nothing is sized by it (the members are counted in the data), but no
  // group holds more animals than an analysis may have.
  const std::int64_t animals = options.solvitonly ? kMaxAnimalsSolvit : kMaxAnimals;
  s.mxsgsize = r.count_of(r.item(), "Max. size of \"social\" group !", "largest size of a social group", 1, animals,
                          "a group holds no more animals than an analysis may have (zelmor --limit)");
  s.i2soc = r.i2;
  s.dilution = 0.0;
  s.dilset = false;
  r.next_var();
  if (!r.at_end()) {
    s.dilution = r.real_of(r.cols(r.i1, kLineLen), "Social \"dilution\" factor!");
    s.dilset = true;
    s.dilmode = "NTWO";
    r.next_var();
    if (!r.at_end()) {
      s.dilmode = upper(r.cols(r.i1, r.i1 + 3));
      if (s.dilmode != "NBAR" && s.dilmode != "NTWO") r.rdpar_err("Invalid code for dilution target");
      r.line_ends("after the dilution target", "SOCIAL effect group size [factor [NBAR or NTWO]]");
    }
  }

  // compute: the social effect among the covariance matrices
  s.kksocial = -1;
  for (int k = 1; k <= numbers.krand && s.kksocial < 0; ++k) {
    std::string_view name = model.krandom(k);
    int p = options.sigam ? findsym(name, kNameLen, '+') : 0;
    if (same_name(p > 0 ? name.substr(static_cast<std::size_t>(p)) : name, s.social_effect)) s.kksocial = k;
  }
  if (s.kksocial < 0) {
    int n = 0;
    errl_set(++n, fmt::free("No match found among RE for \"social\" effect"));
    errl_set(++n, fmt::free("   Name given: " + fmt::quoted_trimmed(s.social_effect)));
    for (int k = 1; k <= numbers.krand; ++k) errl_set(++n, fmt::free("   RE in model:  " + fmt::quoted_trimmed(model.krandom(k))));
    write_errlines(1, n, true);
  }

  // compute: per trait, the social effect and the group effect
  for (int q = 1; q <= nq; ++q) {
    for (int i = 1; i <= numbers.nrand(q) && s.ksocial(q) == 0; ++i) {
      std::string_view ran = model.random(i, q);
      int p = findsym(ran, kNameLen, '(');
      if (same_name(p > 0 ? ran.substr(0, static_cast<std::size_t>(p - 1)) : ran, s.social_effect)) s.ksocial(q) = i;
    }
    if (s.ksocial(q) == 0) zlm_stop_lines({fmt::free("No match for social effect " + fmt::quoted_trimmed(s.social_effect))});
    const std::string& opt = model.covrand(s.ksocial(q), q);
    if (opt != "NRM" && opt != "GIN") {
      errl_set(1, fmt::free("Social effect *not* a genetic effect?"));
      errl_set(2, fmt::free("Covariance option given is " + fmt::quoted_trimmed(opt) + "!"));
      write_errlines(1, 2, false);
    }
    for (int i = 1; i <= numbers.nfix(q) && s.lsocial(q) == 0; ++i)
      if (same_name(model.fixed(i, q), s.social_group)) s.lsocial(q) = i;
    for (int i = 1; i <= numbers.next(q) && s.lsocial(q) == 0; ++i)
      if (same_name(model.extra(i, q), s.social_group)) s.lsocial(q) = -i;
    if (s.lsocial(q) == 0) {
      int n = 0;
      errl_set(++n, fmt::free("No match found among FIX/EXT effects for \"social\" group"));
      errl_set(++n, fmt::free("   Name given: " + fmt::quoted_trimmed(s.social_group)));
      for (int i = 1; i <= numbers.nfix(q); ++i)
        errl_set(++n, fmt::free("   FIX in model:  " + fmt::I(i, 6) + "  " + fmt::quoted_trimmed(model.fixed(i, q))));
      for (int i = 1; i <= numbers.next(q); ++i)
        errl_set(++n, fmt::free("   EXT in model:  " + fmt::I(i, 6) + "  " + fmt::quoted_trimmed(model.extra(i, q))));
      write_errlines(1, n, true);
    }
  }
}

void gengroups_option(ParReader& r) {
  // set up
  auto& g = geneticgroups;
  g.gengroups = true;
  g.ggscale = 1000.0;
  g.gkrand = -1;
  r.first_item();
  g.rr_ggroups = next_name(r, "Reading name of genetic groups");
  r.next_var();
  if (!r.has_item()) r.rdpar_err("Reading no. of genetic groups");
  g.nggroups = r.count_of(r.item(), "Reading no. of genetic groups", "no. of genetic groups", 1, kMaxGroups, kGroupsWhy);
  r.next_var();
  if (!r.at_end()) {
    if (!is_digit(r.c(r.i1)))
      r.unplaced(r.item(), "as the scale of the genetic-group shares", "GENGROUPS effect groups [scale]");
    // Shares are whole numbers from 0 to the scale, divided by it: a scale
    // of 0 would let shares of 0 through and divide by it, and one that is
    // not whole could never be the sum of whole shares.
    g.ggscale = r.count_of(r.item(), "Reading ggroups scale factor", "scale of the genetic-group shares", 1,
                           2147483647, "shares are whole numbers from 0 to the scale, divided by it");
    r.line_ends("after the scale of the genetic-group shares", "GENGROUPS effect groups [scale]");
  }

  // compute
  g.krndggrp = random_no(g.rr_ggroups);
  if (g.krndggrp < 0)
    zlm_stop_lines({fmt::free("Genetic groups specified but no match among RE in model"),
               fmt::free(fmt::pad(g.rr_ggroups, kNameLen))});

  // write
  errl_set(1, fmt::free("SPECIAL: Fit genetic groups for S1STEP"));
  errl_set(2, fmt::free("Random effect in model      : " + fmt::quoted_trimmed(g.rr_ggroups)));
  errl_set(3, fmt::free("No. of groups given         :", g.nggroups));
  errl_set(4, fmt::free("Scale factor for proportions:", g.ggscale));
  write_errlines(1, 4, false);
}

void ggroup_option(ParReader& r) {
  // check inputs
  auto& ra = randasfix;
  std::string line = fmt::free(std::string(fmt::trim(r.pline)));
  if (!options.solvitonly) {
    zlm_stop_lines({line, fmt::free("this option is only valid with --solvit")});
  }
  if (!options.pseudofix)
    zlm_stop_lines({line, fmt::free("this option is only valid with if \"PSEUFX\" codes"),
               fmt::free("have been given earlier in the .par file       ")});
  if (ra.covgg.allocated())
    zlm_stop_lines({fmt::free("GGROUP: genetic group covariances given more than once"), line});

  // set up
  r.item_no(2);
  std::string name = cut(r.item(), kNameLen);
  r.line_ends("after the random effect of GGROUP", "the covariances follow on the next lines");
  io::screen(fmt::free("read covariance matrix for:  " + name));
  ra.ggrand = random_no(name);
  if (ra.ggrand < 0) {
    io::screen(fmt::free("Random effect for genetic groups covariances not found"));
    io::screen(fmt::free("  ... looking for: " + fmt::quoted_trimmed(name)));
    for (int k = 1; k <= numbers.krand; ++k)
      zlm_stop_lines({fmt::free("  ... valid names: " + fmt::quoted_trimmed(model.krandom(k)), k),
                      fmt::free("? typing error in parameter file ?")});
  }
  int n = ra.ggfit = model.kkfit(ra.ggrand);
  ra.covgg.alloc("covgg", 1, static_cast<std::int64_t>(n) * (n + 1) / 2, 0.0);
  ra.siggg.alloc("siggg", 1, n, 1, n, 0.0);
  ra.llziggg.alloc("llziggg", 1, n, 1, n, 0);

  // compute: the upper triangle row by row, from the next line on
  r.i1 = r.i2 = kPastEnd;
  for (std::int64_t k = 1; k <= ra.covgg.hi(); ++k) {
    r.value_item();
    if (!io::parse_real(r.item(), ra.covgg(k))) r.rdpar_err("Error reading genetic group covariances");
    r.next_var();
  }
  if (!r.at_end())
    r.unplaced(r.item(), "after the last of the " + std::to_string(ra.covgg.hi()) + " genetic group covariances");
  ra.ggmatrix = true;
  ra.psfixfact = -1.0;
}

// QTLEFF: one more SNP covariable, looked up for every trait; it must be
// the next covariable of the model, and one named on an earlier line stops
// the run naming it.  NAMES on the line sets snp_analyses.qtlname for the
// whole SNP file.
void qtleff_option(ParReader& r) {
  // check inputs
  auto& s = snp_analyses;
  std::string line = fmt::free(std::string(fmt::trim(r.pline)));
  if (!options.snipit)
    zlm_stop_lines({line, fmt::free("option \"QTLEFF\" is only valid with run time option --snap")});
  r.item_no(2);
  if (!r.has_item()) zlm_stop_lines({fmt::free("ERROR: reading name of covariable representing QTL effect"), line});
  std::string name = cut(r.item(), kNameLen);
  if (++s.nqtl > kMaxQtl)
    zlm_stop_lines({fmt::free("Maximum no. of \"QTLEFF\" exceeded "), fmt::free("Current (hard-coded) limit =", kMaxQtl)});

  // compute: the SNP effects must be the first covariables, in order
  for (int q = 1; q <= numbers.nq; ++q) {
    int hit = 0;
    for (int i = 1; i <= numbers.ncov(q) && hit == 0; ++i)
      if (same_name(model.covar(i, q), name)) hit = i;
    if (hit == 0) {
      std::string names;
      for (int i = 1; i <= numbers.ncov(q); ++i) names += model.covar(i, q) + " ";
      zlm_stop_lines({fmt::free("Covariable " + fmt::quoted_trimmed(name) + " for SNP effect not found in model"),
                 fmt::free(" ... valid names for trait no.", q), fmt::free(names)});
    }
    for (int j = 1; j < s.nqtl; ++j)
      if (s.qtleff(q, j) == hit)
        zlm_stop_lines({fmt::free("\"QTLEFF\" given twice for covariable " + fmt::quoted_trimmed(name)), line});
    if (hit > s.nqtl)
      zlm_stop_lines({fmt::free("Covariable " + fmt::quoted_trimmed(name) + " for SNP effect", s.nqtl),
                 fmt::free(" ... this is cov. no.", hit, "-- it should be no.", s.nqtl),
                 fmt::free(" ... SNPs should be fitted as the FIRST covariable(s) in the model!")});
    s.qtleff(q, s.nqtl) = hit;
  }
  // "QTLAllels.dat" is one file for all SNP covariables: NAMES on any line
  // says that each of its SNPs begins with a name line, and a later line
  // without the word does not take that back (it would read the names as
  // allele counts).
  r.next_var();
  if (r.at_end()) return;
  if (upper(r.item()).rfind("NAMES", 0) != 0)
    r.unplaced(r.item(), "after the covariable of QTLEFF", "QTLEFF covariable [NAMES]");
  s.qtlname = true;
  r.line_ends("after NAMES", "QTLEFF covariable [NAMES]");
}

}  // namespace zl::parfile

// Every covariance matrix tied to the random effects it belongs to, trait
// by trait: single effects, the random part of semi-parametric
// covariables and pairs of correlated effects; pseudo-fixed codes, the
// effect that carries the genetic groups, and the factor-analytic
// structure.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/zlmroutines.h"
#include "data/modelmap.h"
#include "io/fmt.h"
#include "io/units.h"
#include "pedigree/pseudolevels.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/residualvars_record.h"
#include "state/semiparam.h"

namespace zl::model2mudmap_detail {

// ---- random-effect bookkeeping ---------------------------------------------------

// Matrix name n matches random effect i of trait q; an RR effect is named
// by the part before its "(".
bool matches(std::string_view n, int i, int q) {
  const std::string& r = model.random(i, q);
  if (!options.randreg) return same(n, r);
  int o = findsym(r, kName, '(');
  return same(n, o > 0 ? part(r, 1, o - 1) : r);
}

int first_match(std::string_view n, int q) {
  for (int i = 1; i <= numbers.nrand(q); ++i)
    if (matches(n, i, q)) return i;
  return 0;
}

// Order of fit written in an RR effect: the integer after "(" up to the
// next "," (or ")").
int rr_order(int i, int q) {
  const std::string& r = model.random(i, q);
  int o = findsym(r, kName, '(');
  int m = 0;
  for (int k = o + 1; k <= static_cast<int>(r.size()) && m == 0; ++k)
    if (r[static_cast<std::size_t>(k - 1)] == ',' || r[static_cast<std::size_t>(k - 1)] == ')') m = k;
  int k = 0;
  if (o == 0 || m == 0 || !read_count(columns(r, o + 1, m - 1), k))
    model_error1("Miss-specification of RR ? " + fmt::quoted_trimmed(r));
  return k;
}

// The RR settings matrix irand takes from random effect i of trait q.
void rr_settings(int irand, int i, int q) {
  const std::string& r = model.random(i, q);
  int jmeta = model.irmeta(i, q);
  model.kkmeta(irand) = jmeta;
  model.rrtype(irand) = model.irtype(i, q);
  model.rrdegree(irand) = model.spldegree(i, q);
  if (findsym(r, kName, ',') == 0 && findsym(r, kName, ')') == 0)
    model_error1("Miss-specification of RR ? " + fmt::quoted_trimmed(r));
  int k = rr_order(i, q);
  // With one model for all traits the effect is fitted for every trait.
  for (int t = q; t <= (options.equal_model ? numbers.nq : q); ++t) model.ksfit(irand, t) = k;
  if (jmeta >= 1) model.mrrfit(jmeta) = std::max(model.mrrfit(jmeta), k);
}

// Adds trait q to the traits of matrix irand, in rows after `before`; with
// one model for all traits the effect is fitted for every trait, so all
// of them are added (the matrix then has one row per trait).
void add_traits(Arr1<int>& count, int irand, int q, int before) {
  int last = options.equal_model ? numbers.nq : q;
  for (int t = q; t <= last; ++t) {
    ++count(irand);
    model.kqrun(before + count(irand), irand) = t;
  }
}

// subject_needed: trait q has several random effects, none with a
// relationship matrix from the pedigree (NRM) nor in a correlated pair,
// and no SUB line, so the column whose code marks the subject (the
// individual whose records are taken together) is not known.  Keeps the
// old first line, then says which effects there are and the SUB line that
// names the subject; ends the run.
[[noreturn]] void subject_needed(int q) {
  // compute: the effects, and a column to name as the example
  std::string effects, column;
  for (int i = 1; i <= numbers.nrand(q); ++i) {
    std::string name = fmt::trimmed(model.random(i, q));
    name = name.substr(0, name.find('('));
    effects += (i > 1 ? ", " : "") + fmt::quoted(name) + " " + fmt::trimmed(model.covrand(i, q));
    if (column.empty() && mudmap.rn_dcolno(i, q) >= 1) column = name;
  }
  if (column.empty()) column = "column";

  // write
  errl_set(2, fmt::free("subject not set & no NRM effects"));
  errl_set(3, fmt::free("   ... trait " + std::to_string(q) + " has " + std::to_string(numbers.nrand(q)) +
                        " random effects (" + effects + "), none with a relationship matrix from the pedigree"));
  errl_set(4, fmt::free("       (NRM), so the data column that holds the subject, whose records are taken together, "
                        "is not known"));
  errl_set(5, fmt::free("   ... name it on a SUB line of the MODEL block: SUB " + column +
                        " (manual, sections 5.4, 5.7 and 9.10)"));
  model_error(4);
}

// random_regular: ties matrix irand of a single random effect (or the
// random part of a semi-parametric covariable) to its effect in every trait
// and checks that its order fits the traits.
void random_regular(int irand) {
  // set up
  std::string n = fmt::trimmed(model.krandom(irand));
  bool matched = false;
  int nq = numbers.nq;

  // compute: the effect in each trait
  for (int q = 1; q <= kq; ++q) {
    int i = first_match(n, q);
    if (i == 0) continue;
    model.kranno(irand, q) = i;
    model.nranno(i, q) = irand;
    add_traits(model.nnq, irand, q, 0);
    matched = true;
    if (options.randreg) rr_settings(irand, i, q);
    mudmap.miss_iq(i, q) = 0;
    model.kovrnd(irand) = model.covrand(i, q);
    // The subject is the column of the trait's only effect, or of the NRM
    // effect whose matrix is tied first; whether a trait has one is checked
    // once every matrix is tied, so that the blocks of other effects may
    // stand before it.
    if (mudmap.subject(q) < 0 && !options.siremodel && (model.kovrnd(irand) == "NRM" || numbers.nrand(q) == 1))
      mudmap.subject(q) = mudmap.rn_dcolno(i, q);
    if (mudmap.subject(q) < 0 && options.siremodel) {
      io::screen(fmt::free("sire model analysis - no \"subject\" set - temporary fix:"));
      io::screen(fmt::free(" assuming new subject begins when trait no. decreases "));
    }
  }

  // compute: or the random part of a semi-parametric covariable
  if (!matched && options.semipar) {
    for (int q = 1; q <= kq; ++q) {
      for (int i = 1; i <= numbers.ncov(q); ++i) {
        const std::string& t = model.covar(i, q);
        int o = findsym(t, kName, '(');
        std::string base = std::string(fmt::strip(o > 0 ? columns(t, 1, o - 1) : t));
        if (!same(base, n) || model.covcov(i, q) == "XXX") continue;
        model.kovrnd(irand) = model.covcov(i, q);
        semiparam.cv_miss_iq(i, q) = 0;
        model.kranno(irand, q) = -i;
        semiparam.cv_nranno(i, q) = irand;
        add_traits(model.nnq, irand, q, 0);
        model.semiprnd(irand) = 1;
        if (options.randreg)
          for (int t = q; t <= (options.equal_model ? nq : q); ++t) model.ksfit(irand, t) = 1;
        matched = true;
        break;
      }
    }
  }
  if (!matched) model_error1("Mismatch in random effects name ? " + fmt::quoted_trimmed(n));

  // check inputs: the order of the matrix against the traits
  if (!options.randreg) {
    for (int q = 1; q <= nq; ++q) {
      model.kqrun(q, numbers.krand + 1) = q;
      model.kqrun(q, numbers.krand + 2) = q;
    }
  } else {
    int sum = 0;
    for (int q = 1; q <= nq; ++q) sum += model.ksfit(irand, q);
    if (sum != model.kkfit(irand)) {
      std::string l = "Miss-match RR order of fit \"" + fmt::I(irand, 2) + fmt::I(model.kkfit(irand), 3) + " vs.";
      for (int q = 1; q <= nq; ++q) l += fmt::I(model.ksfit(irand, q), 3);
      errl_set(2, l);
      model_error(1);
    }
  }
  if (model.kovrnd(irand) == "PEQ") {
    residualvars.peq_model = true;
    residualvars.krndpeq = irand;
    if (options.randreg) zlm_notyet();
  }
  if (!options.randreg && model.nnq(irand) != model.kkfit(irand)) {
    errl_set(2, fmt::free("Mismatch: size of cov. matrix & model spec.s "));
    errl_set(3, fmt::free("Random effect: " + fmt::quoted_trimmed(n)));
    errl_set(4, fmt::free("Dimension of covariance matrix given   " + std::to_string(model.kkfit(irand))));
    errl_set(5, fmt::free("No. of traits this effect is fitted for", model.nnq(irand)));
    model_error(4);
  }
}

// random_sigam: ties the joint matrix irand of a pair of correlated random
// effects A+B (the "+" at position ii of its name) to both effects.
void random_sigam(int irand, int ii) {
  // set up
  const std::string& n = model.krandom(irand);
  std::string a = part(n, 1, ii - 1), b = part(n, ii + 1, kName);
  model.ksigam(irand) = 1;
  std::string copt = "XXX";
  int nf1 = 0, nf2 = 0;

  // compute: the first effect
  for (int q = 1; q <= kq; ++q) {
    int i = first_match(a, q);
    if (i == 0) continue;
    if (options.randreg) {
      nf1 = rr_order(i, q);
      model.kzfit(i, q) = nf1;
    }
    if (model.covrand(i, q) == "IDE") model_error1("invalid cov option " + fmt::pad(n, kName));
    model.mark_sigam(i, q) = 1;
    model.add_sigam(i, q) = 0;
    model.kranno(irand, q) = i;
    model.nranno(i, q) = irand;
    add_traits(model.nnq, irand, q, 0);
    mudmap.miss_iq(i, q) = 0;
    model.kovrnd(irand) = model.covrand(i, q);
    copt = model.covrand(i, q);
    // in a sire model the pair's first column holds the sire (or the
    // grandsire), not the animal whose records these are: the subject is
    // then left to a SUB line, as for a single effect
    if (mudmap.subject(q) < 0 && !options.siremodel) mudmap.subject(q) = mudmap.rn_dcolno(i, q);
    if (options.randreg) rr_settings(irand, i, q);
  }

  // compute: the second effect
  for (int q = 1; q <= kq; ++q) {
    int i = first_match(b, q);
    if (i == 0) continue;
    if (options.randreg) {
      nf2 = rr_order(i, q);
      model.kzfit(i, q) = nf2;
    }
    if (model.covrand(i, q) != copt) {
      io::screen(fmt::free("covariance option 1st RE: ", copt));
      io::screen(fmt::free("covariance option 2nd RE: ", model.covrand(i, q)));
      model_error1("Invalid cov option 2 " + fmt::pad(n, kName));
    }
    if (i == model.kranno(irand, q)) model_error1("Correlated REs same ? " + fmt::pad(n, kName));
    model.mark_sigam(i, q) = 2;
    model.add_sigam(i, q) = options.randreg ? nf1 : model.nnq(irand);
    model.kranno2(irand, q) = i;
    model.nranno2(i, q) = irand;
    add_traits(model.nnq2, irand, q, model.nnq(irand));
    mudmap.miss_iq(i, q) = 0;
  }

  // check inputs: the joint matrix has the rows of both effects
  int r1 = options.randreg ? nf1 : model.nnq(irand);
  int r2 = options.randreg ? nf2 : model.nnq2(irand);
  if (r1 + r2 != model.kkfit(irand)) {
    errl_set(1, fmt::free("Sigam: Mismatch in order of fit ? ", r1, r2, model.kkfit(irand), fmt::pad(n, kName)));
    write_errlines(1, 1, true);
  }

  // write
  model.kovrnd(irand) = copt;
  if (model.kkfit(irand) > 2)
    io::screen(fmt::free("Option for covariances between random effects had very little testing !!!"));
  if (!options.solvitonly) {
    if ((options.principal || options.randreg) && !options.socialint) {
      io::screen(fmt::free("\"sigam\" with randreg or principal"));
      if (!options.principal) {
        if (numbers.nq > 1) zlm_notyet();
        zlm_caution();
      }
    }
    if (numbers.nq > 1) zlm_caution();
  }
}

// check4fa_model: matrices k-1 and k named alike from their second
// character on, of the same order and option, the second diagonal, form a
// factor-analytic structure (common and specific factors).
void check4fa_model() {
  for (int k = 2; k <= numbers.krand; ++k) {
    const std::string &n1 = model.krandom(k - 1), &n2 = model.krandom(k);
    if (part(n1, 2, kName) != part(n2, 2, kName)) continue;
    if (model.kkfit(k) != model.kkfit(k - 1) || model.kovrnd(k) != model.kovrnd(k - 1) || !model.diagonal(k))
      continue;
    options.fa_model = true;
    if (options.verbose) {
      io::screen(fmt::free("Have identified FA model !"));
      io::screen(fmt::free("  ... common factors:   ", fmt::pad(n1, kName), model.krfit(k - 1)));
      io::screen(fmt::free("  ... specific factors: ", fmt::pad(n2, kName), model.krfit(k)));
    }
    return;
  }
}

// check_group_effect: the effect named by SPECIAL GENGROUPS is one of its
// own whose levels are the groups, the animals of the effect that carries
// them (gkrand) have shares, and the groups fitted are as many as the
// pedigree file has share columns.  An effect with a relationship matrix
// named there would lose its animals to the groups; without shares every
// record would fall outside the groups; with fewer groups than columns the
// last columns' groups drop out, with more a record's shares run into the
// next column.  Each stops the run.
void check_group_effect() {
  // check inputs
  const auto& gg = geneticgroups;
  if (!gg.gengroups || gg.krndggrp <= 0) return;

  // compute: the group effect has no relationship matrix
  const std::string name(fmt::trim(model.krandom(gg.krndggrp)));
  const CovOption opt = cov_option(model.kovrnd(gg.krndggrp));
  if (pedigree_based(opt) || opt == CovOption::Gin)
    zlm_stop_lines({fmt::free("Genetic groups: SPECIAL GENGROUPS names " + fmt::quoted(name) + ", an effect fitted with " +
                              fmt::quoted(fmt::trim(model.kovrnd(gg.krndggrp)))),
                    fmt::free(" ... GENGROUPS must name a random effect of its own for the groups, such as"),
                    fmt::free("     \"RAN ggrp IDE\": its levels are the groups, and each record takes them through"),
                    fmt::free("     the group shares of its animal, whose own effect keeps one level per animal")});

  // compute: shares in the pedigree file, or in the codes file of a
  // general inverse
  if (!gg.ggrpeds && gg.gkrand > 0 && cov_option(model.kovrnd(gg.gkrand)) != CovOption::Gin)
    zlm_stop_lines({fmt::free("Genetic groups: SPECIAL GENGROUPS " + name + " fits", gg.nggroups,
                              "groups, but no group shares are given for the animals of " +
                                  fmt::quoted(fmt::trim(model.krandom(gg.gkrand)))),
                    fmt::free(" ... give them in", gg.nggroups, "columns of the pedigree file (\"+GGRP " +
                                                            std::to_string(gg.nggroups) + "\" on the PEDIGREE line)")});

  // compute: as many groups as share columns
  if (gg.ggrpeds && gg.ggrpcols != gg.nggroups)
    zlm_stop_lines({fmt::free("Genetic groups: the PEDIGREE line gives", gg.ggrpcols, "share columns (+GGRP)"),
                    fmt::free(" ... but SPECIAL GENGROUPS " + name + " fits", gg.nggroups, "groups"),
                    fmt::free(" ... the two counts must agree")});
}

// group_limit_stop: genetic groups are fitted with one equation per group,
// which every record of a subject takes with its animal's shares.  That is
// one trait without random regression: in an analysis of several traits
// the records of every trait would take the same group values, and a
// random regression or a group effect of several coefficients would need
// one equation per group and coefficient.  `what` names the refused form.
[[noreturn]] void group_limit_stop(const std::string& what, const std::string& todo) {
  zlm_stop_lines({fmt::free("Genetic groups: SPECIAL GENGROUPS " + std::string(fmt::trim(geneticgroups.rr_ggroups)) +
                            " " + what + " - not available"),
                  fmt::free(" ... genetic groups take one equation per group: one trait, no random regression"),
                  fmt::free(" ... " + todo)});
}

// check_group_traits: refuses genetic groups in an analysis of several
// traits or in a random regression, before any column is placed, so that
// no other message of the model comes first.
void check_group_traits() {
  const auto& gg = geneticgroups;
  if (!gg.gengroups || gg.krndggrp <= 0) return;
  const int nq = numbers.nq;
  const std::string traits = std::to_string(nq) + " traits";
  if (options.randreg)
    group_limit_stop(nq > 1 ? "in a random regression of " + traits : "in a random regression",
                     "fit them in an analysis of one trait without random regression (ANALYSIS UNI)");
  if (nq > 1)
    group_limit_stop("in an analysis of " + traits,
                     "fit them in analyses of one trait (ANALYSIS UNI), a trait at a time");
}

// ---- pseudo-fixed levels -------------------------------------------------------------

namespace {

// The effects a PSEUDOFIX line can name: those with a relationship matrix
// from the pedigree, each matrix of its own.
std::string pseudofix_names() {
  std::string names;
  for (int r = 1; r <= numbers.krand; ++r)
    if (genetic(model.kovrnd(r)) && findsym(model.krandom(r), kName, '+') == 0)
      names += (names.empty() ? "\"" : ", \"") + std::string(fmt::trim(model.krandom(r))) + "\"";
  return names.empty() ? "none in this model" : names;
}

// The stop for PSEUDOFIX line i: what is wrong, where, and the limit.
[[noreturn]] void pseudofix_stop(int i, const std::string& what, const std::string& why) {
  errl_set(1, fmt::free("***** ERROR : PSEUDOFIX " + what));
  errl_set(2, fmt::free("      " + pseudofix_line(i)));
  errl_set(3, fmt::free("      ... " + why));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

// The correlated pair whose name holds effect name as one of its two
// effects; 0 when none does.
int pair_of(std::string_view name) {
  for (int r = 1; r <= numbers.krand; ++r) {
    const std::string& n = model.krandom(r);
    const int p = findsym(n, kName, '+');
    if (p > 0 && (same(part(n, 1, p - 1), name) || same(part(n, p + 1, kName), name))) return r;
  }
  return 0;
}

bool fixed_effect(std::string_view name) {
  for (int q = 1; q <= numbers.nq; ++q)
    for (int j = 1; j <= numbers.nfix(q); ++j)
      if (same(model.fixed(j, q), name)) return true;
  return false;
}

// check_pseudofix: every PSEUDOFIX line names a level of a random effect
// whose relationship matrix comes from the pedigree (psfixrand marks it);
// a line that names anything else was passed over without a word, and the
// model without the line was fitted.  The conditional model of a level of
// an IDE or GIN effect is not built, nor one within a correlated pair;
// beside a pair only the solutions at given covariances are.
void check_pseudofix() {
  // check inputs: a correlated pair
  int pair = 0;
  for (int r = 1; r <= numbers.krand && pair == 0; ++r)
    if (findsym(model.krandom(r), kName, '+') > 0) pair = r;

  // compute: the matrix of every line
  const std::string can = "the effects PSEUDOFIX can name (a relationship matrix from the pedigree): " + pseudofix_names();
  for (int i = 1; i <= randasfix.npsfix; ++i) {
    const std::string& name = randasfix.psfixname(i);
    const std::string quoted = fmt::quoted_trimmed(name);
    int r = 1;
    while (r <= numbers.krand && !same(model.krandom(r), name)) ++r;
    // the pair's own name (calf+dam) is the name of its matrix, not of an
    // effect with levels
    if (r <= numbers.krand && findsym(model.krandom(r), kName, '+') > 0)
      pseudofix_stop(i, "names " + quoted + ", the correlated pair of random effects, whose matrix has no levels of its own",
                     "PSEUDOFIX takes no effect of a correlated pair (A+B) on any route: the model of the pair given "
                     "fixed levels is not built; fit the level as a fixed effect");
    if (r <= numbers.krand && genetic(model.kovrnd(r))) {
      randasfix.psfixrand(r) = 1;
      continue;
    }
    if (r <= numbers.krand)
      pseudofix_stop(i, "names a level of " + quoted + ", a random effect of covariance option " + fmt::trimmed(model.kovrnd(r)),
                     "the model of the other levels given a fixed one is built for effects with a relationship matrix "
                     "from the pedigree (NRM) only, not for IDE or GIN effects: fit the level as a fixed effect");
    if (const int p = pair_of(name); p > 0)
      pseudofix_stop(i, "names a level of " + quoted + ", an effect of the correlated pair " + fmt::quoted_trimmed(model.krandom(p)),
                     "PSEUDOFIX takes no effect of a correlated pair (A+B) on any route: the model of the pair given "
                     "fixed levels is not built");
    if (fixed_effect(name))
      pseudofix_stop(i, "names " + quoted + ", a fixed effect", can);
    pseudofix_stop(i, "names " + quoted + ", no random effect of the model", can);
  }

  // check: beside a correlated pair only the runs that solve at the given
  // covariances (each effect with its own relationship inverse: the pair
  // the whole one, the effect its inverse given the fixed levels); the
  // accuracies and the likelihood given fixed levels are not built beside
  // a pair
  if (pair > 0 && !options.solvitonly) {
    int n = 0;
    errl_set(++n, fmt::free("***** ERROR : PSEUDOFIX in a model with the correlated pair of random effects " +
                            fmt::quoted_trimmed(model.krandom(pair))));
    if (randasfix.npsfix > 0) errl_set(++n, fmt::free("      " + pseudofix_line(1)));
    errl_set(++n, fmt::free("      ... levels of another effect treated as fixed beside a correlated pair are taken "
                            "by --solvit and --solve only: leave out the PSEUDOFIX block, or fit the levels as a "
                            "fixed effect"));
    write_errlines(1, n, false);
    zlm_notyet();
  }
}

}  // namespace

void map_matrices() {
  int nq = numbers.nq, krand = numbers.krand, mrand = numbers.mrand;
  // set up: the per-matrix and per-effect index arrays
  model.kranno.alloc("kranno", 1, krand, 1, nq, 0);
  model.kovrnd.alloc("kovrnd", 1, krand, "IDE");
  model.nranno.alloc("nranno", 1, mrand, 1, nq, 0);
  model.nnq.alloc("nnq", 1, krand, 0);
  model.ksigam.alloc("ksigam", 1, krand + 2, 0);
  model.kqrun.alloc("kqrun", 1, 2 * nq, 0, krand + 2, 0);
  model.semiprnd.alloc("semiprnd", 1, krand, 0);
  model.semipno.alloc("semipno", 1, krand, 0);
  model.mark_sigam.alloc("marksiga", 1, mrand, 1, nq, -1);
  if (options.sigam) {
    model.kranno2.alloc("kranno2", 1, krand, 1, nq, 0);
    model.nranno2.alloc("nranno2", 1, mrand, 1, nq, 0);
    model.nnq2.alloc("nnq2", 1, krand, 0);
    model.add_sigam.alloc("addsigam", 1, mrand, 1, nq, 0);
  }
  if (options.semipar) {
    semiparam.cv_nranno.alloc("cvnranno", 1, numbers.mcov, 1, nq, 0);
    semiparam.cv_miss_iq.alloc("cvmissiq", 1, numbers.mcov, 1, nq, 1);
  }
  for (int q = 1; q <= nq; ++q) model.kqrun(q, 0) = q;

  // compute: every matrix in turn
  for (int r = 1; r <= krand; ++r) {
    int p = findsym(model.krandom(r), kName, '+');
    if (p > 0) {
      random_sigam(r, p);
    } else {
      random_regular(r);
    }
  }
  if (options.pseudofix) check_pseudofix();

  // check: a trait of several random effects without a SUB line takes its
  // subject from an NRM effect; without one nothing tells which column
  for (int q = 1; q <= kq; ++q)
    if (mudmap.subject(q) < 0 && !options.siremodel && numbers.nrand(q) > 1) subject_needed(q);

  // compute: the random effect that carries the genetic groups
  auto& gg = geneticgroups;
  if (gg.gkrand < 0 && gg.gengroups) {
    for (int r = 1; r <= krand && gg.gkrand < 1; ++r)
      if ((model.kovrnd(r) == "NRM" && options.pedigrees) || (model.kovrnd(r) == "GIN" && !options.pedigrees))
        gg.gkrand = r;
    if (gg.gkrand < 1) {
      errl_set(1, fmt::free("\"Animal\" effect relating to genetic groups not found"));
      errl_set(2, fmt::free(" ... suggest you specify it explicitly in .par file"));
      write_errlines(1, 2, true);
    }
    errl_set(1, fmt::free("\"Animal\" effect corresponding to genetic groups"));
    errl_set(2, fmt::free("set to " + fmt::quoted_trimmed(model.krandom(gg.gkrand)) + " " + model.kovrnd(gg.gkrand)));
    write_errlines(1, 2, false);
  }
  check_group_effect();
  // shares in the pedigree file reach the equations only through the
  // effect that carries the groups: without it the groups would drop out
  // of the model unnoticed
  if (gg.gengroups && gg.ggrpeds && gg.krndggrp <= 0) {
    errl_set(1, fmt::free("Warning: genetic-group shares given in the pedigree file (\"+GGRP\")"));
    errl_set(2, fmt::free("         but no random effect named for the groups (SPECIAL GENGROUPS) - groups not fitted"));
    write_errlines(1, 2, false);
  }
  // a group effect of several coefficients a level (check_group_traits
  // has refused several traits and random regressions)
  if (gg.gengroups && gg.krndggrp > 0 && model.kkfit.allocated() && model.kkfit(gg.krndggrp) > 1)
    group_limit_stop("names a covariance matrix of order " + std::to_string(model.kkfit(gg.krndggrp)),
                     "name a random effect of its own for the groups, with a VARIANCE block of order 1");

  check4fa_model();

  // write: equal-model copies and the subject listing
  copy_trait1(mudmap.subject);
  int n1 = numbers.nrand(1);
  copy_trait1(model.nranno, n1);
  copy_trait1(mudmap.miss_iq, n1);
  if (options.sigam) {
    // the records of every trait must tell the second effect of a pair
    // from the first, and where its rows start in the joint matrix
    copy_trait1(model.nranno2, n1);
    copy_trait1(model.mark_sigam, n1);
    copy_trait1(model.add_sigam, n1);
  }
  for (int q = 2; q <= nq && options.equal_model; ++q)
    for (int r = 1; r <= krand; ++r) {
      model.kranno(r, q) = model.kranno(r, 1);
      if (options.sigam) model.kranno2(r, q) = model.kranno2(r, 1);
    }
  if (options.details) {
    std::string l = fmt::free("subject codes in col.s");
    for (int q = 1; q <= nq; ++q) l += " " + fmt::free_item(mudmap.subject(q));
    io::screen(l);
  }
}

}  // namespace zl::model2mudmap_detail

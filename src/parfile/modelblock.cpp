// The MODEL block: traits and the terms of each trait's model, stored as
// written; the per-matrix arrays are sized when the block ends.
#include <algorithm>

#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/estimates_record.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/randasfix.h"

namespace zl::parfile {

namespace {

// Adds one to a per-trait count whose table holds at most `max` entries.
int count_up(ParReader& r, Arr1<int>& n, int q, int max, const char* what) {
  if (n(q) >= max) r.rdpar_err(std::string("Max. no. of ") + what + " exceeded !");
  return ++n(q);
}

// repeated_term: stops when the term named on the current line (r.rr) is
// already among tab(1..n, q): a term given twice would be fitted twice,
// and a repeated random effect leaves a matrix without its first effect.
void repeated_term(ParReader& r, const Arr2<std::string>& tab, int n, int q, const std::string& what) {
  for (int i = 1; i <= n; ++i)
    if (same_name(tab(i, q), r.rr))
      r.rdpar_err("Line " + std::to_string(r.record_no()) + ": " + what + " \"" + std::string(fmt::trim(r.rr)) +
                  "\" given twice for trait " + std::to_string(q));
}

// Trait list at the end of a model line, read from after column r.i2 - 1.
// Under one model for all traits every line applies to all of them: trait
// numbers there must name every trait (as "1" does in an analysis of one),
// since a line meant for some would be fitted for all.
void trait_list(ParReader& r, int after) {
  r.i2 = after;
  get_traitnos(r);
  if (!options.equal_model) return;
  const int nq = numbers.nq;
  if (r.ntr != nq) {
    r.unplaced(fmt::strip(r.cols(after, kLineLen)), "as trait numbers of a line of one model for all traits",
               "under MODEL EQ (and with one trait) every line applies to all " + std::to_string(nq) +
                   " traits: leave the numbers out, or give each trait its own lines without EQ");
  }
  for (int q = 1; q <= nq; ++q) r.itrvec(q) = q;
}

void trait_line(ParReader& r) {
  // set up: the name, then the trait number (or the renumbering item)
  int nq = numbers.nq;
  r.i2 = 2;
  r.next_var();
  r.rr = cut(r.item(), kNameLen);
  int i11 = r.i2;
  r.next_var();

  // compute
  int q = 1;
  if (nq > 1) {
    if (!r.has_item()) r.rdpar_err("Trait no. missing ?");
    if (r.c(r.i1) == '"') {
      q = get_iqnew(r);
      if (q > nq) r.rdpar_err("Invalid trait no. ?");
    } else {
      q = r.int_of(r.item());
      if (q < 1 || q > nq) r.rdpar_err("Invalid trait no. ?");
      datafile.iq_newno(q) = q;
    }
    r.next_var();
  } else if (r.has_item() && r.c(r.i1) == '"') {
    q = get_iqnew(r);
    if (q != 1) r.rdpar_err("Invalid trait no. ?");
    i11 = r.i2;
    r.next_var();
  } else {
    datafile.iq_newno(1) = 1;
  }

  // compute: the missing-value code, the last item of the line
  if (!r.at_end()) {
    if (r.find_char('.') > i11) r.rdpar_err("Decimal point in missing value code ?");
    datafile.missvalue(q) = r.int_of(r.item());
    r.line_ends("after the missing-value code",
                nq > 1 ? "a trait line holds the name, the trait no. and the missing-value code"
                       : "a trait line holds the name and the missing-value code");
    if (nq == 1 && datafile.missvalue(q) == 1) {
      errl_set(1, fmt::free("WARNING: univariate analysis - no trait no. to be given "));
      errl_set(2, fmt::free("\"" + std::string(fmt::trim(r.pline)) + "\""));
      errl_set(3, fmt::free("Missing value code is equal to trait no."));
      errl_set(4, fmt::free(" -> remove if this is not as intended!"));
      write_errlines(1, 4, false);
    }
  }

  // write
  if (!fmt::trim(model.trait(q)).empty())
    r.rdpar_err("Line " + std::to_string(r.record_no()) + ": trait no. " + std::to_string(q) + " given twice (\"" +
                std::string(fmt::trim(model.trait(q))) + "\" and \"" + std::string(fmt::trim(r.rr)) + "\")");
  model.trait(q) = r.rr;
  ++r.mtr;
  if (options.verbose)
    io::screen("  Trait no." + fmt::I(q, 3) + "  \"" + r.rr + "\"  Missing value" + fmt::I(datafile.missvalue(q), 12));
}

// fit_order: the order of fit written in a term (text), at most
// kMaxControlValues; a covariable's may be negative down to its opposite
// (the minus sign adds the intercept), a random regression's is at least 1.
// Each trait adds a random regression's order to the order of its
// covariance matrix, so an analysis of several traits allows less.
int fit_order(ParReader& r, std::string_view text, bool covariable) {
  const int nq = std::max(numbers.nq, 1);
  int hi = kMaxControlValues;
  std::string why = "an order of fit is at most " + std::to_string(kMaxControlValues) +
                    ", as many as the values of a control variable";
  if (!covariable && nq * kMaxControlValues > kMaxMatrixOrder) {
    hi = kMaxMatrixOrder / nq;
    why = "with " + std::to_string(nq) + " traits: the order of a covariance matrix is at most " +
          std::to_string(kMaxMatrixOrder);
  }
  return r.count_of(text, "Failed reading order of RR", "order of fit", covariable ? -hi : 1, hi, why);
}

// covariable_order: a covariable term ("age(3,LEG)", "age(-2)") whose order
// of fit is a whole number must hold one within the limit; other text is
// left to the model mapping, which names the term.
void covariable_order(ParReader& r, const std::string& term) {
  std::size_t open = term.find('(');
  if (open == std::string::npos) return;
  std::size_t close = term.find_first_of(",)", open + 1);
  std::string text = term.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  std::int64_t k = 0;
  if (!io::parse_int(fmt::strip(text), k)) return;
  // an order of 0 fits no power, and -0 none but the intercept the fixed
  // effects hold: the term would be one column of its name
  if (fit_order(r, text, true) == 0)
    r.rdpar_err(r.at_line("order of fit 0 of covariable \"" + term + "\": the order k is 1 to " +
                          std::to_string(kMaxControlValues) + " (powers 1 to k), or -k with the intercept"));
}

void random_line(ParReader& r) {
  // set up: the order of fit of a random regression
  int ii = r.find_char('(');
  r.kk = 1;
  if (options.randreg) {
    if (ii < 1) r.rdpar_err("RR analysis - no \"(\" in name");
    int jj = r.find_char(',');
    if (jj < 1) r.rdpar_err("RR analysis - no \",\" in name");
    r.kk = fit_order(r, r.cols(ii + 1, jj - 1), false);
  } else if (ii > 0) {
    r.rdpar_err("\"(\" in name only allowed with RR analyses");
  }

  // compute: name, covariance option, traits
  r.i2 = 3;
  r.next_var();
  r.rr = cut(r.item(), kNameLen);
  int after_name = r.i2;
  r.opt = "IDE";
  r.next_var();
  int list_from = after_name;
  if (!r.at_end() && !is_digit(r.c(r.i1))) {
    if (r.i2 - r.i1 < 2) r.rdpar_err("cov. option too short");
    r.opt = r.cols(r.i1, r.i1 + 2);
    check_nrmopt(r);
    list_from = r.i2;
  }
  trait_list(r, list_from);
  ++numbers.krand;

  // write
  for (int k = 1; k <= r.ntr; ++k) {
    int q = r.itrvec(k);
    repeated_term(r, model.random, numbers.nrand(q), q, "random effect");
    int n = count_up(r, numbers.nrand, q, kMaxRanTrait, "random effects per trait");
    model.random(n, q) = r.rr;
    model.covrand(n, q) = r.opt;
    if (options.randreg) r.ktfit(n, q) += r.kk;
  }
  r.rand_fitted = true;
}

void rr_control_line(ParReader& r, int after_name) {
  // check inputs
  trait_list(r, after_name);
  if (model.anal_type != 3 && model.anal_type != 4) r.rdpar_err("Code only valid with RR analysis !");

  // compute: the name, and a range of values to keep "(lo-hi)"
  r.i2 = 4;
  r.next_var();
  std::string name = r.item();
  int ii = findsym(name, static_cast<int>(name.size()), '(');
  if (ii > 0) {
    if (numbers.mmeta > 0) {
      zlm_stop_lines({fmt::free("Error: range restrictions allowed for 1st control variable only")});
    }
    int n = static_cast<int>(name.size());
    int jj = findsym(name, n, ')');
    if (jj == 0) r.rdpar_err("Missing bracket \")\" ?");
    int kk = findsym(name, n, '-');
    if (kk == 0) r.rdpar_err("Missing symbol \"-\" ?");
    if (kk <= ii + 1) r.rdpar_err("1st no. in RRC range");
    if (kk >= jj - 1) r.rdpar_err("2nd no. in RRC range");
    datafile.rrc_minval = r.int_of(ParReader::columns_of(name, ii + 1, kk - 1), "1st no. in RRC range");
    datafile.rrc_maxval = r.int_of(ParReader::columns_of(name, kk + 1, jj - 1), "2nd no. in RRC range");
    io::screen(fmt::free("subset of RRC values: range", datafile.rrc_minval, datafile.rrc_maxval));
    options.limit_rrc = true;
    name = name.substr(0, static_cast<std::size_t>(ii - 1));
  }
  name = cut(name, kNameLen);

  // write: a control variable given twice for a trait would give it a
  // second set of columns that the data map has no room for
  for (int k = 1; k <= r.ntr; ++k) {
    int q = r.itrvec(k);
    for (int i = 1; i <= numbers.nmeta(q); ++i)
      if (same_name(model.rricontrol(i, q), name))
        r.rdpar_err("Line " + std::to_string(r.record_no()) + ": RR control variable \"" +
                    std::string(fmt::trim(name)) + "\" given twice (RRC) for trait " + std::to_string(q));
    if (numbers.nmeta(q) >= kMaxRrc) r.rdpar_err("Max. no. of RR control variables exceeded !");
    model.rricontrol(++numbers.nmeta(q), q) = name;
  }
  for (int m = 1; m <= numbers.mmeta; ++m)
    if (same_name(model.rrcontrol(m), name)) return;
  if (numbers.mmeta >= kMaxRrc) r.rdpar_err("Max. no. of RR control variables exceeded !");
  model.rrcontrol(++numbers.mmeta) = name;
}

// The steps at the end of the block (also when the file ends inside it).
void end_of_model(ParReader& r, bool with_end) {
  r.model_set = with_end;
  if (r.mtr == numbers.nq) r.traits_set = true;
  alloc_kkfit(r);
}

}  // namespace

void model_block(ParReader& r) {
  // check inputs
  if (!r.analysis_set) r.rdpar_err("Specify analysis type before model !");

  // set up
  int nq = numbers.nq;
  datafile.missvalue.fill(kNoMissingCode);
  numbers.nfr.fill(0);
  numbers.n2fr.fill(0);
  datafile.iq_newno.fill(-1);
  datafile.iq_oldno.fill(-1);
  datafile.renumber_iq = false;
  model.covcov.fill("XXX");
  numbers.nsemip.fill(0);
  model.subject_set.fill(0);
  {
    // "EQ" is read for one trait too: a part file of an analysis with one
    // data line for all traits renumbers its trait and keeps that layout
    r.i2 = 4;
    r.next_var();
    std::string eq = r.cols(r.i1, r.i1 + 1);
    datafile.eq_given = r.has_item() && (eq == "EQ" || eq == "eq" || eq == "Eq");
    options.equal_model = nq <= 1 || datafile.eq_given;
    // any other word would leave a model per trait unnoticed
    if (!r.at_end() && !datafile.eq_given)
      r.unplaced(r.item(), "after MODEL", "MODEL EQ fits one model for all traits; MODEL alone one per trait");
    if (datafile.eq_given) r.line_ends("after MODEL EQ");
  }
  if (options.equal_model) {
    for (int q = 1; q <= nq; ++q) r.itrvec(q) = q;
    r.ntr = nq;
  }
  r.capital = true;
  r.blockmode = true;

  // compute: one model line after another
  bool first = true;
  for (;;) {
    if (r.get_pline() != 0) {
      if (!first) end_of_model(r, false);
      return;
    }
    first = false;
    std::string key = r.cols(1, 3);
    if (key == "END") {
      end_of_model(r, true);
      return;
    }
    // The name item; a line without one would silently reuse the last name.
    bool has_name = false;
    int after_name = r.i2 = kPastEnd;
    if (r.tl() > 3) {
      r.i2 = 3;
      r.next_var();
      if (r.has_item()) {
        r.rr = cut(r.item(), kNameLen);
        has_name = true;
        after_name = r.i2;
      }
    }
    auto need_name = [&]() {
      if (!has_name) r.rdpar_err("Name missing on model line !");
    };

    if (key == "FIX") {
      need_name();
      trait_list(r, after_name);
      bool covariable = r.find_char('(') > 0;
      if (covariable) covariable_order(r, r.rr);
      for (int k = 1; k <= r.ntr; ++k) {
        int q = r.itrvec(k);
        if (covariable) {
          repeated_term(r, model.covar, numbers.ncov(q), q, "covariable");
          model.covar(count_up(r, numbers.ncov, q, kMaxCov, "covariables per trait"), q) = r.rr;
        } else {
          repeated_term(r, model.fixed, numbers.nfix(q), q, "fixed effect");
          model.fixed(count_up(r, numbers.nfix, q, kMaxFix, "fixed effects per trait"), q) = r.rr;
        }
      }
    } else if (key == "COV") {
      need_name();
      r.opt = "XXX";
      if (r.find_char('(') == 0) r.rdpar_err("Missing \"(\" in covariable");
      // the covariance option of a penalised spline follows the name, in
      // a model for all traits (elsewhere trait numbers stand there)
      int list_from = after_name;
      if (options.equal_model && r.tl() > after_name + 1) {
        int comma = r.find_char(',');
        if (comma > 0 && upper(r.cols(comma + 1, comma + 3)) == "PSP") {
          r.i2 = after_name;
          r.next_var();
          r.opt = upper(r.cols(r.i1, r.i1 + 2));
          options.semipar = true;
          list_from = r.i2;
        }
      }
      trait_list(r, list_from);
      if (r.find_char(')') == 0) r.rdpar_err("Missing \")\" in covariable");
      covariable_order(r, r.rr);
      for (int k = 1; k <= r.ntr; ++k) {
        int q = r.itrvec(k);
        repeated_term(r, model.covar, numbers.ncov(q), q, "covariable");
        int n = count_up(r, numbers.ncov, q, kMaxCov, "covariables per trait");
        model.covar(n, q) = r.rr;
        model.covcov(n, q) = r.opt;
        if (r.opt != "XXX" && options.semipar) ++numbers.nsemip(q);
      }
    } else if (key == "RAN") {
      need_name();
      random_line(r);
    } else if (key.substr(0, 2) == "TR") {
      need_name();
      trait_line(r);
    } else if (key == "RRC") {
      need_name();
      rr_control_line(r, after_name);
    } else if (key == "NUM") {
      if (options.equal_model) r.rdpar_err("Invalid for \"equal model\" opt.");
    } else if (key == "MEA" || key.substr(0, 2) == "MU") {
      // a name (as "MEAN y") precedes the trait numbers, which may follow
      // the keyword: a two-trait part file writes "MEAN 2" for a mean of
      // its second trait only
      int list_from = kPastEnd;
      r.end_var(1, list_from);
      if (has_name && !is_digit(r.rr.front())) list_from = after_name;
      trait_list(r, list_from);
      for (int k = 1; k <= r.ntr; ++k) model.mean(r.itrvec(k)) = 1;
    } else if (key == "EXT") {
      need_name();
      trait_list(r, after_name);
      for (int k = 1; k <= r.ntr; ++k) {
        int q = r.itrvec(k);
        repeated_term(r, model.extra, numbers.next(q), q, "extra effect");
        model.extra(count_up(r, numbers.next, q, kMaxExtra, "extra effects per trait"), q) = r.rr;
      }
    } else if (key == "SUB") {
      need_name();
      trait_list(r, after_name);
      for (int k = 1; k <= r.ntr; ++k) {
        int q = r.itrvec(k);
        model.subjname(q) = r.rr;
        model.subject_set(q) = 1;
      }
    } else {
      r.rdpar_err("Invalid code in model specification");
    }
  }
}

void check_nrmopt(ParReader& r) {
  // compute
  r.opt = upper(r.opt);
  std::string who = "\"" + r.rr + "\"";
  if (r.opt == "NRM") {
    if (!options.pedigrees && !options.poolcovs) {
      errl_set(1, fmt::free("Covariance option \"NRM\" specified for: " + who));
      errl_set(2, fmt::free("   - but no pedigree file has been specified !"));
      write_errlines(1, 2, true);
    }
    r.nrm_set = true;
  } else if (r.opt == "SEX" && !options.poolcovs) {
    std::string head = fmt::free("Covariance option \"SEX\" specified for: " + who);
    if (!r.nrm_set) {
      errl_set(1, head);
      errl_set(2, fmt::free("   - need to give corresponding \"NRM\" effect first"));
      write_errlines(1, 2, true);
    } else if (!pedigreelist.sexpredef) {
      errl_set(1, head);
      errl_set(2, fmt::free("   - this requires +SEX variable for pedigree file"));
      errl_set(3, fmt::free("     but this has not been given"));
      write_errlines(1, 3, true);
    }
  } else if (r.opt != "GIN" && r.opt != "IDE" && r.opt != "PEQ") {
    r.rdpar_err("Invalid covariance structure");
  }
}

void alloc_kkfit(ParReader& r) {
  // check inputs
  if (r.kkfit_set) return;

  // set up: room for every random effect a trait fits, and for a pair of
  // correlated random effects in one matrix
  int nq = numbers.nq;
  int mrand = 7;
  if (r.model_set) {
    mrand = 0;
    for (int q = 1; q <= nq; ++q) mrand = std::max(mrand, numbers.nrand(q) + numbers.nsemip(q));
    mrand = std::max(mrand, numbers.krand);
  }
  numbers.mrand = mrand;
  numbers.krand = 0;
  if (options.randreg) {
    int kmax = 0;
    for (int q = 1; q <= kMaxTraits; ++q)
      for (int i = 1; i <= kMaxRanTrait; ++i) kmax = std::max(kmax, r.ktfit(i, q));
    int m = kmax * nq;
    r.nqq = m * (2 * m + 1);
  } else {
    r.nqq = nq * (2 * nq + 1);
  }

  // write
  model.kkfit.alloc("kkfit", 0, mrand, 0);
  model.krfit.alloc("krfit", 0, mrand, 0);
  model.cov.alloc("cov", 1, r.nqq, 0, mrand, 0.0);
  model.covround.alloc("covround", 0, mrand, 0.0);
  model.krandom.alloc("krandom", 0, mrand, "");
  model.diagonal.alloc("diagonal", 0, mrand, 0);
  model.identity.alloc("identity", 0, mrand, 0);
  model.nostart.alloc("nostart", 0, mrand, 0);
  estimates.change2logs.alloc("chng2log", 0, mrand, 0);
  randasfix.psfixrand.alloc("psfixran", 1, mrand, 0);
  fixparameters.fixedrand.alloc("fixedran", 0, mrand, 0);
  r.kkfit_set = true;
}

}  // namespace zl::parfile

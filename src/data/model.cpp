// Mapping of the model onto the data file: every name of the model (traits,
// subjects, fixed, extra and random effects, covariable terms, control
// variables and special columns) becomes a data column number; covariable
// and random-regression terms are decoded; every covariance matrix is tied
// to the random effects it belongs to, trait by trait.
#include "data/model.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/randasfix.h"
#include "state/residualvars_record.h"
#include "state/semiparam.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl {

namespace model2mudmap_detail {

constexpr int kName = 20;

// ---- small text helpers --------------------------------------------------------

// Characters i..j (1-based) of a name, without trailing blanks.
std::string part(std::string_view s, int i, int j) { return fmt::trimmed(columns(s, i, j)); }

// Character i (1-based) of a name; a blank beyond its end.
char char_at(std::string_view s, int i) {
  return (i >= 1 && i <= static_cast<int>(s.size())) ? s[static_cast<std::size_t>(i - 1)] : ' ';
}

bool same(std::string_view a, std::string_view b) { return fmt::trim(a) == fmt::trim(b); }

std::string upper3(std::string s) {
  capitalise(s, 3);
  return s;
}

bool genetic(const std::string& opt) { return opt == "NRM" || opt == "SEX"; }

// ---- errors ----------------------------------------------------------------------

// model_error: frames the n lines the caller put into errl(2..n+1) and ends
// the run.
[[noreturn]] void model_error(int n) {
  errl_set(1, fmt::free("***** ERROR  mapping model to data file *****"));
  errl_set(n + 2, fmt::free("Please check the parameter file - something is not quite right!"));
  write_errlines(1, n + 2, true);
  throw Stop{1, ""};  // not reached
}

[[noreturn]] void model_error1(const std::string& line) {
  errl_set(2, fmt::free(line));
  model_error(1);
}

// ---- column lookup -----------------------------------------------------------------

// datposition: column icol of the name aa in the column lists of traits
// iq1..iq2 (first match in trait order), with the trait iq where it was
// found; -9 for the genetic-group effect.  A name that is no column ends the
// run with a mapping error.
void datposition(std::string_view aa, int iq1, int iq2, int& icol, int& iq) {
  // compute
  if (geneticgroups.gengroups && same(aa, geneticgroups.rr_ggroups)) {
    icol = -9;
    iq = 1;
    return;
  }
  for (int i = iq1; i <= iq2; ++i)
    for (int j = 1; j <= datafile.ndatcol(i); ++j)
      if (same(aa, datafile.colname(j, i))) {
        icol = j;
        iq = i;
        return;
      }
  // write
  errl_set(2, fmt::free("Variable in MODEL not found in DATA : " + fmt::quoted_trimmed(aa)));
  errl_set(3, fmt::free("Trait no.", iq1, iq2));
  model_error(2);
}

// Declared maximum number of levels of column c of trait q; none declared
// is a mapping error naming the term (the line ends `"?` or `" ?`).
std::int64_t level_check(int c, int q, std::string_view name, bool blank_before_q) {
  std::int64_t kk = c >= 1 ? datafile.mlevels(c, q) : geneticgroups.nggroups;
  if (kk < 1)
    model_error1("No max. no. of levels specified for " + fmt::quoted_trimmed(name) + (blank_before_q ? " ?" : "?"));
  return kk;
}

// spline_degree: the degree of a B-spline from its letter ("0", L, Q, C);
// any other character is a mapping error.
int spline_degree(char& cc) {
  if (cc == '0') return 0;
  if (cc >= 'a' && cc <= 'z') cc = static_cast<char>(cc - 'a' + 'A');
  if (cc == 'L') return 1;
  if (cc == 'Q') return 2;
  if (cc == 'C') return 3;
  model_error1("Invalid option for degree of spline \"" + std::string(1, cc) + "\"");
}

// The integer that stands alone in text; false for anything else (an
// empty text included).
bool read_count(const std::string& text, int& k) {
  io::FreeItems items(text);
  std::string_view tok, extra;
  return items.next(tok) && io::parse_int(tok, k) && !items.next(extra);
}

// ---- equal-model copies ------------------------------------------------------------

// With one model for all traits only trait 1 is mapped; its entries are
// copied to the other traits.
template <class T>
void copy_trait1(Arr2<T>& a, int n) {
  if (!options.equal_model) return;
  for (int q = 2; q <= numbers.nq; ++q)
    for (int i = 1; i <= n; ++i) a(i, q) = a(i, 1);
}

template <class T>
void copy_trait1(Arr1<T>& a) {
  if (!options.equal_model) return;
  for (int q = 2; q <= numbers.nq; ++q) a(q) = a(1);
}

// ---- steps ---------------------------------------------------------------------------

int kq = 1;  // traits mapped: 1 with one model for all traits, else nq

void map_sizes_and_arrays() {
  // set up: sizes
  int nq = numbers.nq;
  numbers.mfix = numbers.mcov = numbers.mext = 0;
  int mr = 0;
  for (int q = 1; q <= nq; ++q) {
    numbers.mfix = std::max(numbers.mfix, numbers.nfix(q));
    numbers.mcov = std::max(numbers.mcov, numbers.ncov(q));
    numbers.mext = std::max(numbers.mext, numbers.next(q));
    mr = std::max(mr, numbers.nrand(q));
  }
  numbers.mrand = std::max(mr, numbers.krand);
  int mfix = numbers.mfix, mcov = numbers.mcov, mrand = numbers.mrand;

  // write: the arrays every later stage reads
  mudmap.tr_dcolno.alloc("trdcolno", 1, nq, 0);
  mudmap.tr_trno.alloc("tr_trno", 1, nq, 0);
  mudmap.subject.alloc("subject", 1, nq, -1);
  model.ngeneff.alloc("ngeneff", 1, nq, 0);
  numbers.nfxx.alloc("nfxx", 1, nq, 0);
  mudmap.fx_dcolno.alloc("fxdcolno", 1, mfix, 1, nq, 0);
  mudmap.fx_trno.alloc("fx_trno", 1, mfix, 1, nq, 0);
  mudmap.fx_dcolno2.alloc("fxdcoln2", 1, mfix, 1, nq, 0);
  mudmap.fx_interact.alloc("fxintera", 1, mfix, 1, nq, 0);
  mudmap.cv_dcolno.alloc("cvdcolno", 1, mcov, 1, nq, 0);
  mudmap.cv_nested.alloc("cvnested", 1, mcov, 1, nq, 0);
  mudmap.cv_trno.alloc("cv_trno", 1, mcov, 1, nq, 0);
  mudmap.cv_type.alloc("cv_type", 1, mcov, 1, nq, "   ");
  mudmap.cv_nestcolno.alloc("cvnestcl", 1, mcov, 1, nq, 0);
  mudmap.cv_nesteffno.alloc("cvnestef", 1, mcov, 1, nq, 0);
  model.nreg.alloc("nreg", 1, mcov, 1, nq, 0);
  model.nreg0.alloc("nreg0", 1, mcov, 1, nq, 0);
  model.covdegree.alloc("covdegre", 1, mcov, 1, nq, 0);
  mudmap.miss_iq.alloc("miss_iq", 1, mrand, 1, nq, options.equal_model ? 0 : 1);
  mudmap.rn_dcolno.alloc("rndcolno", 1, mrand, 1, nq, 0);
  mudmap.rn_trno.alloc("rn_trno", 1, mrand, 1, nq, 0);
  model.kfitrnd.alloc("kfitrnd", 1, mrand, 1, nq, 0);
  model.irtype.alloc("irtype", 1, mrand, 1, nq, 0);
  model.spldegree.alloc("spldegre", 1, mrand, 1, nq, 0);
  socialeffects.social.alloc("social", 1, mrand, 1, nq, 0);
  if (numbers.mext > 0) {
    mudmap.ex_dcolno.alloc("exdcolno", 1, numbers.mext, 1, nq, 0);
    mudmap.ex_trno.alloc("ex_trno", 1, numbers.mext, 1, nq, 0);
  }
  kq = options.equal_model ? 1 : nq;
}

void map_traits_and_subjects() {
  int nq = numbers.nq;
  // compute: traits, looked up in the column lists of traits 1..kq
  for (int q = 1; q <= nq; ++q) datposition(model.trait(q), 1, kq, mudmap.tr_dcolno(q), mudmap.tr_trno(q));

  // compute: subjects; a trait without one after a trait with one is an error
  for (int q = 1; q <= nq; ++q) {
    if (model.subject_set(q)) {
      int t = 0;
      datposition(model.subjname(q), 1, kq, mudmap.subject(q), t);
    } else if (q > 1 && model.subject_set(q - 1)) {
      errl_set(2, fmt::free("error: subject must be set for all traits"));
      errl_set(3, "  no code " + fmt::quoted_trimmed(model.subjname(q)) + " for trait" + fmt::I(mudmap.tr_trno(q), 4) +
                      fmt::I(q, 4) + " ?");
      model_error(2);
    }
  }
}

void map_fixed_effects() {
  // set up
  levels.fx_maxlev = 0;
  // compute: fixed positions of every trait's records (under one model the
  // later traits have the first trait's effects and their own means)
  for (int q = 1; q <= numbers.nq; ++q) numbers.nfxx(q) = numbers.nfix(q) + (model.mean(q) ? 1 : 0);
  for (int q = 1; q <= kq; ++q) {
    for (int i = 1; i <= numbers.nfix(q); ++i) {
      const std::string& name = model.fixed(i, q);
      int p = findsym(name, kName, parameters.intactsym);
      std::int64_t kk = 0;
      if (p == 0) {
        datposition(name, q, q, mudmap.fx_dcolno(i, q), mudmap.fx_trno(i, q));
        kk = level_check(mudmap.fx_dcolno(i, q), q, name, false);
      } else {
        mudmap.fx_interact(i, q) = 1;
        std::string a = part(name, 1, p - 1), b = part(name, p + 1, kName);
        datposition(a, q, q, mudmap.fx_dcolno(i, q), mudmap.fx_trno(i, q));
        datposition(b, q, q, mudmap.fx_dcolno2(i, q), mudmap.fx_trno(i, q));
        // The code of a pair is value(A) times A's maximum plus value(B):
        // without a maximum for A distinct pairs would share codes.
        int ca = mudmap.fx_dcolno(i, q);
        if (ca >= 1 && datafile.mlevels(ca, q) < 1) {
          errl_set(2, fmt::free("No max. no. of levels specified for " + fmt::quoted_trimmed(a) + " ?"));
          errl_set(3, fmt::free(" ... it is needed to code the interaction " + fmt::quoted_trimmed(name)));
          model_error(2);
        }
        kk = static_cast<std::int64_t>(ca >= 1 ? datafile.mlevels(ca, q) : 0) *
             (mudmap.fx_dcolno2(i, q) >= 1 ? datafile.mlevels(mudmap.fx_dcolno2(i, q), q) : 0);
        if (kk < 1) model_error1("No max. no. of levels specified for " + fmt::quoted_trimmed(name) + " ?");
      }
      levels.fx_maxlev = std::max(levels.fx_maxlev, kk);
    }
  }
  // write: allowance on the largest maximum, with the single-precision factor
  if (levels.fx_maxlev > 0) {
    const double factor = static_cast<double>(1.05f);
    levels.fx_maxlev = static_cast<std::int64_t>(static_cast<double>(levels.fx_maxlev) * factor + 5.0);
  }
  copy_trait1(mudmap.fx_dcolno, numbers.nfix(1));
  copy_trait1(mudmap.fx_dcolno2, numbers.nfix(1));
  copy_trait1(mudmap.fx_interact, numbers.nfix(1));
  copy_trait1(mudmap.fx_trno, numbers.nfix(1));
}

void map_special_columns() {
  int nq = numbers.nq;
  // compute: time variable of repeated records
  if (residualvars.repeat_resids == "TSELECT") {
    mudmap.peq_dcolno.alloc("peqdcol", 1, nq, 0);
    levels.tv_maxlev = 0;
    for (int q = 1; q <= kq; ++q) {
      int t = 0;
      datposition(residualvars.repeat_time, q, q, mudmap.peq_dcolno(q), t);
      levels.tv_maxlev =
          std::max(levels.tv_maxlev, level_check(mudmap.peq_dcolno(q), q, residualvars.repeat_time, false));
    }
    copy_trait1(mudmap.peq_dcolno);
    std::string l = fmt::free("peqcolumn");
    for (int q = 1; q <= nq; ++q) l += " " + fmt::free_item(mudmap.peq_dcolno(q));
    io::screen(l + " " + fmt::free_item(levels.tv_maxlev));
  }

  // compute: social groups
  if (options.socialint) {
    mudmap.sg_dcolno.alloc("sgdcol", 1, nq, 0);
    for (int q = 1; q <= kq; ++q) {
      int t = 0;
      datposition(socialeffects.social_group, q, q, mudmap.sg_dcolno(q), t);
    }
    copy_trait1(mudmap.sg_dcolno);
    if (options.details) {
      std::string l = fmt::free("sgcolumn");
      for (int q = 1; q <= nq; ++q) l += " " + fmt::free_item(mudmap.sg_dcolno(q));
      io::screen(l);
    }
  }

  // compute: weights
  if (!weightedanal.useweights) return;
  auto& wa = weightedanal;
  auto map_weight = [nq](const std::string& name, Arr1<int>& col, const char* label) {
    col.alloc(label, 1, nq, 0);
    for (int q = 1; q <= kq; ++q) {
      int t = 0;
      datposition(name, q, q, col(q), t);
    }
    copy_trait1(col);
    std::string l = fmt::free(label);
    for (int q = 1; q <= nq; ++q) l += " " + fmt::free_item(col(q));
    io::screen(l);
  };
  map_weight(wa.weightname, wa.wt_dcolno, "wtcolumn");
  if (wa.weigh_type == "macewt") {
    wa.imace = -1;
    for (int r = 0; r <= numbers.krand; ++r)
      if (same(wa.macevar, model.krandom(r))) {
        wa.imace = r;
        io::screen(fmt::free("mace - variance due to RE no.", wa.imace, " ", fmt::pad(model.krandom(r), kName)));
        break;
      }
    if (wa.imace < 0) model_error1("could not find random effect for MACE weights " + fmt::pad(wa.macevar, kName));
  } else if (wa.weigh_type == "sirdam") {
    wa.iwtsir = wa.iwtdam = -1;
    wa.iisir_add = wa.iidam_add = 0;
    map_weight(wa.weightname2, wa.wt_dcolno2, "wtcolumn2");
    for (int r = 0; r <= numbers.krand; ++r) {
      const std::string& n = model.krandom(r);
      int p = findsym(n, kName, '+');
      if (same(wa.sirevar, n)) {
        wa.iwtsir = r;
        io::screen(fmt::free("SD-Model - sire variance due to RE no.", wa.iwtsir, " ", n));
      } else if (same(wa.damvar, n)) {
        wa.iwtdam = r;
        io::screen(fmt::free("SD-Model - dam variance due to RE no. ", wa.iwtdam, " ", n));
      } else if (options.sigam && p > 0) {
        std::string f = part(n, 1, p - 1), s = part(n, p + 1, kName);
        if (same(wa.sirevar, f)) {
          wa.iwtsir = r;
          io::screen(fmt::free("SD-Model - sire variance  RE no.", wa.iwtsir, " ", f, r));
        } else if (same(wa.damvar, f)) {
          wa.iwtdam = r;
          io::screen(fmt::free("SD-Model - dam variance RE no. ", wa.iwtdam, " ", f, r));
        }
        if (same(wa.sirevar, s)) {
          wa.iwtsir = r;
          wa.iisir_add = nq;
          io::screen(fmt::free("SD-Model - sire variance  RE no.", wa.iwtsir, " ", s, r, wa.iisir_add));
        } else if (same(wa.damvar, s)) {
          wa.iwtdam = r;
          wa.iidam_add = nq;
          io::screen(fmt::free("SD-Model - dam variance RE no. ", wa.iwtdam, " ", s, r, wa.iidam_add));
        }
      }
    }
    if (wa.iwtsir < 1 || wa.iwtdam < 1)
      model_error1("could not find random effect for weight(s) " + fmt::pad(wa.sirevar, kName) + " " +
                   fmt::pad(wa.damvar, kName));
  }
}

void map_extra_effects() {
  levels.ex_maxlev = 0;
  if (numbers.mext < 1) return;
  for (int q = 1; q <= kq; ++q)
    for (int i = 1; i <= numbers.next(q); ++i) {
      datposition(model.extra(i, q), q, q, mudmap.ex_dcolno(i, q), mudmap.ex_trno(i, q));
      levels.ex_maxlev = std::max(levels.ex_maxlev, level_check(mudmap.ex_dcolno(i, q), q, model.extra(i, q), true));
    }
  copy_trait1(mudmap.ex_dcolno, numbers.next(1));
  copy_trait1(mudmap.ex_trno, numbers.next(1));
}

// Covariable terms: name(k[,TYP[d]]), optionally E*name(...) nested within
// the levels of fixed or extra effect E.
void map_covariables() {
  for (int q = 1; q <= kq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      // set up
      std::string t = model.covar(i, q);
      int o = findsym(t, kName, '(');
      int s = findsym(t, kName, parameters.intactsym);
      int c = findsym(t, kName, ')');
      if (o == 0) model_error1("Missing \"(\" in covariable " + fmt::quoted_trimmed(t));
      if (c == 0) model_error1("Missing \")\" in covariable " + fmt::quoted_trimmed(t));

      // compute: columns
      if (s == 0 || s > o) {
        datposition(part(t, 1, o - 1), q, q, mudmap.cv_dcolno(i, q), mudmap.cv_trno(i, q));
      } else {
        options.nestedcov = true;
        datposition(part(t, s + 1, o - 1), q, q, mudmap.cv_dcolno(i, q), mudmap.cv_trno(i, q));
        mudmap.cv_nested(i, q) = 1;
        std::string e = part(t, 1, s - 1);
        int tt = 0;
        datposition(e, q, q, mudmap.cv_nestcolno(i, q), tt);
        int j = 0;
        for (int k = 1; k <= numbers.nfix(q) && j == 0; ++k)
          if (same(model.fixed(k, q), e)) j = k;
        for (int k = 1; k <= numbers.next(q) && j == 0; ++k)
          if (same(model.extra(k, q), e)) j = -k;
        if (j == 0) {
          errl_set(2, fmt::free("Error : Cannot find FE for nested covariable "));
          errl_set(3, fmt::free("        Covariable   : " + fmt::trimmed(t)));
          errl_set(4, fmt::free("        Fixed effect : " + e));
          errl_set(5, fmt::free("        Data column no. - covar.", mudmap.cv_dcolno(i, q)));
          errl_set(6, fmt::free("        Data column no. - f.eff.", mudmap.cv_nestcolno(i, q)));
          model_error(5);
        }
        mudmap.cv_nesteffno(i, q) = j;
      }

      // compute: type of basis
      int m = findsym(t, kName, ',');
      std::string type = "POL";
      if (m == 0 || m > c) {
        m = c;
      } else {
        if (c - 1 < m + 3) model_error1("Error : Covariable type too short : \"" + part(t, m + 1, c - 1) + "\"");
        type = upper3(columns(t, m + 1, m + 3));
        if (type == "LEG") {
          options.legendre = true;
        } else if (type == "BSP" || type == "PSP" || type == "SPL") {
          if (type == "SPL")
            model_error1("Error : Covariable type \"SPL\" not available - use \"BSP\" : " + fmt::quoted_trimmed(t));
          if (type == "PSP") {
            const std::string& cc = model.covcov(i, q);
            if (cc != "DD1" && cc != "DD2" && cc != "CAN")
              model_error1("Invalid covariance structure for penalised splines " + cc);
            options.semipar = true;
            type = "BSP";
          }
          options.bsplines = true;
          char d = m + 4 < c ? char_at(t, m + 4) : 'X';
          model.covdegree(i, q) = spline_degree(d);
          if (mudmap.cv_nested(i, q)) {
            io::screen(fmt::free("WARNING : You have chosen to fit a regression on a spline function"));
            io::screen(fmt::free("for a \"nested\" covariable - there is a chance for dependencies   "));
            io::screen(fmt::free("among fixed effects that are not properly accounted for."));
            zlm_caution();
          }
        } else if (type == "USR") {
        } else if (type == "POL") {
          io::screen(fmt::free("Option \"POL\" redundant"));
        } else {
          model_error1("Error : Invalid type of covariable " + type);
        }
      }
      mudmap.cv_type(i, q) = type;

      // compute: number of coefficients (k < 1: with intercept, 0..-k)
      int k = 0;
      if (!read_count(columns(t, o + 1, m - 1), k))
        model_error1("Error reading no. of regression coefficients in " + fmt::quoted_trimmed(t));
      if (k < 1) {
        if (type == "USR") {
          errl_set(2, " Minus sign for no. of regression coefficients invalid");
          errl_set(3, " for USR defined basis function !");
          model_error(2);
        }
        model.nreg0(i, q) = 0;
        model.nreg(i, q) = -k;
        numbers.nfr(q) += -k + 1;
      } else {
        model.nreg0(i, q) = 1;
        model.nreg(i, q) = k;
        numbers.nfr(q) += k;
      }
    }

  // write: under one model every trait has the first trait's covariables,
  // with their degrees, nesting effects and coefficient counts (without
  // these the later traits' B-splines would disagree in degree, and their
  // coefficients would have no place in the records)
  int n1 = numbers.ncov(1);
  copy_trait1(mudmap.cv_dcolno, n1);
  copy_trait1(mudmap.cv_type, n1);
  copy_trait1(mudmap.cv_nestcolno, n1);
  copy_trait1(model.nreg, n1);
  copy_trait1(mudmap.cv_nested, n1);
  copy_trait1(mudmap.cv_trno, n1);
  copy_trait1(model.nreg0, n1);
  copy_trait1(model.covdegree, n1);
  copy_trait1(mudmap.cv_nesteffno, n1);
  copy_trait1(numbers.nfr);
  numbers.lim1 = 0;
  for (int q = 1; q <= numbers.nq; ++q) numbers.lim1 += numbers.nfr(q);
}

// check_rropt: basis code of an RR option; unknown options are an error
// naming the effect.
int check_rropt(const std::string& opt, int kfit, const std::string& effect) {
  if (opt == "POL") return 0;
  if (opt == "LEG") {
    options.legendre = true;
    return 1;
  }
  if (opt == "BSP") return 2;
  if (opt == "EIG") return 4;
  if (opt == "ONE") {
    if (kfit != 1) {
      io::screen(fmt::free("WARNING: basis functions with all coefficients = 1 chosen"));
      io::screen(fmt::free("         but order of fit given is > 1 =", kfit));
      zlm_caution();
    }
    return 8;
  }
  if (opt == "USR") return 9;
  if (opt == "IDE") return -1;
  model_error1("Invalid option for RR basis function " + fmt::quoted_trimmed(effect));
}

void map_random_effects() {
  int nq = numbers.nq;
  // set up
  if (options.randreg) {
    model.irmeta.alloc("irmeta", 0, numbers.mrand, 1, nq, 0);
    model.jrmeta.alloc("jrmeta", 1, numbers.mmeta, 1, nq, 0);
  }
  levels.rn_maxlev = 0;

  // compute: columns, RR terms and level maxima
  for (int q = 1; q <= kq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      const std::string& r = model.random(i, q);
      int o = options.randreg ? findsym(r, kName, '(') : 0;
      if (o == 0) {
        datposition(r, q, q, mudmap.rn_dcolno(i, q), mudmap.rn_trno(i, q));
      } else {
        datposition(part(r, 1, o - 1), q, q, mudmap.rn_dcolno(i, q), mudmap.rn_trno(i, q));
        int m = findsym(r, kName, ',');
        if (m == 0) model_error1("Missing comma in RR effect " + fmt::quoted_trimmed(r));
        if (!read_count(columns(r, o + 1, m - 1), model.kfitrnd(i, q)))
          model_error1("Error reading order of fit in " + fmt::quoted_trimmed(r));
        int c = findsym(r, kName, ')');
        if (c == 0) model_error1("Missing \")\" in RR effect " + fmt::quoted_trimmed(r));
        int e = c;
        for (int k = m + 1; k < c; ++k)
          if (char_at(r, k) == ',') {
            e = k;
            break;
          }
        if (e - 1 < m + 3) model_error1("RR type option too short " + fmt::quoted_trimmed(r));
        model.irtype(i, q) = check_rropt(upper3(columns(r, m + 1, m + 3)), model.kfitrnd(i, q), r);
        if (model.irtype(i, q) == 2) {
          char d = char_at(r, m + 4);
          model.spldegree(i, q) = spline_degree(d);
        } else if (model.irtype(i, q) == 4) {
          model.spldegree(i, q) = is_digit(char_at(r, m + 4)) ? char_at(r, m + 4) - '0' : 1;
        }
        if (numbers.mmeta == 1) {
          model.irmeta(i, q) = 1;
          model.jrmeta(1, q) = i;
        } else {
          std::string cname = e < c ? part(r, e + 1, c - 1) : std::string();
          int j = 0;
          for (int k = 1; k <= numbers.mmeta && j == 0; ++k)
            if (same(model.rrcontrol(k), cname)) j = k;
          if (j == 0) model_error1(" No match for RR control variable found " + fmt::pad(r, kName));
          model.irmeta(i, q) = j;
          model.jrmeta(j, q) = i;
        }
      }
      if (genetic(model.covrand(i, q))) {
        ++model.ngeneff(q);
      } else {
        std::int64_t kk = mudmap.rn_dcolno(i, q) == -9 ? geneticgroups.nggroups
                                                        : level_check(mudmap.rn_dcolno(i, q), q, r, true);
        levels.rn_maxlev = std::max(levels.rn_maxlev, kk);
      }
    }
  int n1 = numbers.nrand(1);
  copy_trait1(mudmap.rn_dcolno, n1);
  copy_trait1(mudmap.rn_trno, n1);
  copy_trait1(model.covrand, n1);
  if (options.randreg) {
    copy_trait1(model.kfitrnd, n1);
    copy_trait1(model.irtype, n1);
  }

  // compute: control variables of random regressions
  if (!options.randreg) return;
  int mmeta = numbers.mmeta, krand = numbers.krand;
  levels.mm_maxlev = 0;
  mudmap.mm_dcolno.alloc("mmdcolno", 1, mmeta, 1, nq, 0);
  mudmap.mm_trno.alloc("mm_trno", 1, mmeta, 1, nq, 0);
  model.kkmeta.alloc("kkmeta", 0, krand, 0);
  model.rrtype.alloc("rrtype", 1, krand, 0);
  model.rrdegree.alloc("rrdegree", 1, krand, 0);
  model.mrrfit.alloc("mrrfit", 1, mmeta, 0);
  model.ksfit.alloc("ksfit", 1, krand, 1, nq, 0);
  model.kzfit.alloc("kzfit", 1, numbers.mrand, 1, nq, 0);
  for (int q = 1; q <= kq; ++q)
    for (int j = 1; j <= numbers.nmeta(q); ++j) {
      datposition(model.rricontrol(j, q), q, q, mudmap.mm_dcolno(j, q), mudmap.mm_trno(j, q));
      levels.mm_maxlev =
          std::max(levels.mm_maxlev, level_check(mudmap.mm_dcolno(j, q), q, model.rricontrol(j, q), true));
    }
  copy_trait1(mudmap.mm_dcolno, numbers.nmeta(1));
  copy_trait1(mudmap.mm_trno, numbers.nmeta(1));
  if (mmeta == 1) {
    model.kkmeta(0) = 1;
  } else {
    int j = 0;
    for (int k = 1; k <= mmeta && j == 0; ++k)
      if (same(model.rrcontrol(k), model.me_control)) j = k;
    if (j == 0) model_error1("Control variable for ME var.s not found \"" + fmt::pad(model.me_control, kName) + "\"");
    model.kkmeta(0) = j;
    for (int q = 1; q <= nq; ++q) model.irmeta(0, q) = j;
  }
}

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
    if (mudmap.subject(q) < 0 && !options.siremodel) {
      if (model.kovrnd(irand) == "NRM" || numbers.nrand(q) == 1) {
        mudmap.subject(q) = mudmap.rn_dcolno(i, q);
      } else {
        model_error1("subject not set & no NRM effects");
      }
    }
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
  // check inputs
  if (!options.solvitonly && options.pseudofix) zlm_notyet();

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
    if (mudmap.subject(q) < 0) mudmap.subject(q) = mudmap.rn_dcolno(i, q);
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
    bool named = false;
    for (int i = 1; i <= randasfix.npsfix && !named; ++i) named = same(randasfix.psfixname(i), model.krandom(r));
    if (genetic(model.kovrnd(r))) {
      if (named) randasfix.psfixrand(r) = 1;
    } else if (named) {
      // Pseudo-fixed codes only act on effects with a relationship matrix.
      errl_set(1, fmt::free("Warning: PSEUDOFIX codes given for random effect " + fmt::quoted_trimmed(model.krandom(r))));
      errl_set(2, fmt::free("         which has no relationship matrix (NRM/SEX) - codes ignored"));
      write_errlines(1, 2, false);
    }
  }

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
  // every subject carries one equation per group: a group effect with
  // several equations per level (several traits, regression coefficients)
  // would need one per group and trait, and the random-regression record
  // chain places no shares
  if (gg.gengroups && gg.krndggrp > 0 &&
      (options.randreg || (model.kkfit.allocated() && model.kkfit(gg.krndggrp) > 1)))
    zlm_notyet();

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

}  // namespace model2mudmap_detail

// model2mudmap: maps every name of the model onto the data-file columns
// and fills mudmap, the level maxima of levels and the index arrays of the
// random effects in model.  Reads no data.  Any name that cannot be
// placed ends the run with a message naming the term.
void model2mudmap() {
  using namespace model2mudmap_detail;
  map_sizes_and_arrays();
  map_traits_and_subjects();
  map_fixed_effects();
  map_special_columns();
  map_extra_effects();
  map_covariables();
  map_random_effects();
  map_matrices();
}

}  // namespace zl

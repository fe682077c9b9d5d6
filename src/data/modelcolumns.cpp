// The columns of the model's terms but the random effects: sizes and
// arrays of the map, traits and subjects, fixed effects, special columns
// (time variable of repeated records, social groups, weights), extra
// effects and covariable terms.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "data/modelmap.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/datafile.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/residualvars_record.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl::model2mudmap_detail {

// ---- steps ---------------------------------------------------------------------------

void map_sizes_and_arrays() {
  // set up: sizes
  int nq = numbers.nq;
  // The maxima over traits give the first dimension of the (effect, trait) arrays allocated below.
  // A trait with fewer effects than the maximum keeps the initial value in its unused rows, so
  // loops must run to the trait's own count, not to the maximum.
  numbers.mfix = numbers.mcov = numbers.mext = 0;
  int mr = 0;
  for (int q = 1; q <= nq; ++q) {
    numbers.mfix = std::max(numbers.mfix, numbers.nfix(q));
    numbers.mcov = std::max(numbers.mcov, numbers.ncov(q));
    numbers.mext = std::max(numbers.mext, numbers.next(q));
    mr = std::max(mr, numbers.nrand(q));
  }
  // Rows cover both ways of numbering random effects: by position within a trait (at most mr) and
  // by distinct effect (1 to krand). With two traits of 2 different effects each, mr is 2 but
  // krand is 4, so 4 rows are needed.
  numbers.mrand = std::max(mr, numbers.krand);
  int mfix = numbers.mfix, mcov = numbers.mcov, mrand = numbers.mrand;

  // write: the arrays every later stage reads
  mudmap.tr_dcolno.alloc("trdcolno", 1, nq, 0);
  mudmap.tr_trno.alloc("tr_trno", 1, nq, 0);
  // Starts at -1, not 0 like the other column numbers, and keeps that value for a trait whose
  // subject is not set.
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
  // Without extra effects these two arrays stay unallocated, so code that reads them must first
  // check mext, as map_extra_effects does.
  if (numbers.mext > 0) {
    mudmap.ex_dcolno.alloc("exdcolno", 1, numbers.mext, 1, nq, 0);
    mudmap.ex_trno.alloc("ex_trno", 1, numbers.mext, 1, nq, 0);
  }
  // Number of traits whose names are looked up by the later steps, so this must be set before any
  // of them runs. Under one model for all traits only trait 1 is mapped and copy_trait1 supplies
  // the rest: with 3 traits kq is 1, otherwise 3.
  kq = options.equal_model ? 1 : nq;
}

// Trait and subject names are searched over the column lists of traits 1 to kq and the first match
// wins, unlike the effects, which are looked up in the list of their own trait only.
void map_traits_and_subjects() {
  int nq = numbers.nq;
  // compute: traits, looked up in the column lists of traits 1..kq
  for (int q = 1; q <= nq; ++q) datposition(model.trait(q), 1, kq, mudmap.tr_dcolno(q), mudmap.tr_trno(q));

  // compute: subjects; a trait without one after a trait with one is an error
  for (int q = 1; q <= nq; ++q) {
    if (model.subject_set(q)) {
      int t = 0;
      // Only the column number of the subject is kept; the trait in whose list it was found goes
      // to t and is dropped.
      datposition(model.subjname(q), 1, kq, mudmap.subject(q), t);
    } else if (q > 1 && model.subject_set(q - 1)) {
      errl_set(2, fmt::free("error: subject must be set for all traits"));
      errl_set(3, "  no code " + fmt::quoted_trimmed(model.subjname(q)) + " for trait" + fmt::I(mudmap.tr_trno(q), 4) +
                      fmt::I(q, 4) + " ?");
      model_error(2);
    }
  }
}

// Each fixed effect becomes one data column, or two for an interaction, which is recognised by the
// interaction symbol within the name. Every column must have a maximum number of levels, or the
// run stops here before data are read.
void map_fixed_effects() {
  // compute: fixed positions of every trait's records (under one model the
  // later traits have the first trait's effects and their own means)
  for (int q = 1; q <= numbers.nq; ++q) numbers.nfxx(q) = numbers.nfix(q) + (model.mean(q) ? 1 : 0);
  for (int q = 1; q <= kq; ++q) {
    for (int i = 1; i <= numbers.nfix(q); ++i) {
      const std::string& name = model.fixed(i, q);
      // Position of the symbol, counted from 1, or 0 when the name is a plain effect. For "A*B"
      // with * as the symbol p is 2, and the two parts are characters 1 to 1 and 3 to the end.
      int p = findsym(name, kName, parameters.intactsym);
      if (p == 0) {
        datposition(name, q, q, mudmap.fx_dcolno(i, q), mudmap.fx_trno(i, q));
        // Called for its check alone: it stops the run when no maximum is given, and the number it
        // returns is not needed. For the genetic groups, whose column number is -9, it tests the
        // number of groups instead.
        level_check(mudmap.fx_dcolno(i, q), q, name, false);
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
        // The cast makes the product 64 bits wide: two maxima of 50000 give 2500000000, more than
        // a 32-bit integer holds. A part without a data column or without a maximum counts as 0,
        // so the product falls below 1 and the run stops.
        const std::int64_t kk = static_cast<std::int64_t>(ca >= 1 ? datafile.mlevels(ca, q) : 0) *
                                (mudmap.fx_dcolno2(i, q) >= 1 ? datafile.mlevels(mudmap.fx_dcolno2(i, q), q) : 0);
        if (kk < 1) model_error1("No max. no. of levels specified for " + fmt::quoted_trimmed(name) + " ?");
      }
    }
  }
  // The loop above ran to kq, so under one model only trait 1 has been filled; the copies give the
  // later traits the same columns and interaction flags.
  copy_trait1(mudmap.fx_dcolno, numbers.nfix(1));
  copy_trait1(mudmap.fx_dcolno2, numbers.nfix(1));
  copy_trait1(mudmap.fx_interact, numbers.nfix(1));
  copy_trait1(mudmap.fx_trno, numbers.nfix(1));
  // Under one model the DATA block names each column once, for trait 1,
  // and every trait reads the same columns: each trait codes an
  // interaction with the first trait's maximum no. of levels.
  if (options.equal_model)
    for (int q = 2; q <= numbers.nq; ++q)
      for (std::int64_t c = datafile.mlevels.lo1(); c <= datafile.mlevels.hi1(); ++c) datafile.mlevels(c, q) = datafile.mlevels(c, 1);
}

namespace {

// The time column of RPTCOV TSELECT stands in the SPECIAL block, not in
// the MODEL block: a name that is no DATA column of trait q stops the run
// saying so, with the columns of the trait.
void check_tselect_column(int q) {
  const std::string& name = residualvars.repeat_time;
  for (int j = 1; j <= datafile.ndatcol(q); ++j)
    if (same(name, datafile.colname(j, q))) return;
  int n = 1;
  errl_set(++n, fmt::free("Time column " + fmt::quoted_trimmed(name) +
                          " of \"RPTCOV TSELECT\" in the SPECIAL block not found in DATA"));
  errl_set(++n, fmt::free("   ... TSELECT names the column of every trait's DATA list that holds the time of each"));
  errl_set(++n, fmt::free("       record as a code; the columns of trait " + std::to_string(q) + " are:"));
  std::string line = "      ";
  for (int j = 1; j <= datafile.ndatcol(q); ++j) {
    const std::string item = " " + fmt::quoted_trimmed(datafile.colname(j, q));
    // Starts a new message line when the next name would take this one past 100 characters. Once n
    // reaches 120 no more lines are opened and the remaining names run on in the last one.
    if (line.size() + item.size() > 100 && n < 120) {
      errl_set(++n, fmt::free(line));
      line = "      ";
    }
    line += item;
  }
  errl_set(++n, fmt::free(line));
  model_error(n - 1);
}

}  // namespace

// Three independent parts, each run only when its option is on: the time column of TSELECT, the
// social group column and the weight columns. Their arrays are allocated here rather than with the
// others, so they exist only under the same option.
void map_special_columns() {
  int nq = numbers.nq;
  // compute: time variable of repeated records
  if (residualvars.repeat_resids == "TSELECT") {
    mudmap.peq_dcolno.alloc("peqdcol", 1, nq, 0);
    levels.tv_maxlev = 0;
    for (int q = 1; q <= kq; ++q) {
      // Must come before datposition, which would also stop on an unknown name but with a message
      // that points to the MODEL block.
      check_tselect_column(q);
      int t = 0;
      datposition(residualvars.repeat_time, q, q, mudmap.peq_dcolno(q), t);
      // One maximum is pooled over the traits: with 10 time codes allowed for trait 1 and 12 for
      // trait 2 it becomes 12.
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
  // Shared by the first weight column and, for "sirdam" weights, the second. It looks the name up
  // in each trait's own list, fills the later traits under one model and prints the columns found.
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
    // -1 marks "not found". The search starts at index 0 and the test after it refuses negative
    // values only, so 0 is a valid result here, unlike for the sire and dam effects below.
    wa.imace = -1;
    for (int r = 0; r <= numbers.krand; ++r)
      if (same(wa.macevar, model.krandom(r))) {
        wa.imace = r;
        io::screen(fmt::free("mace - variance due to RE no.", wa.imace, " ", fmt::pad(model.krandom(r), kName)));
        break;
      }
    if (wa.imace < 0) model_error1("could not find random effect for MACE weights " + fmt::pad(wa.macevar, kName));
  } else if (wa.weigh_type == "sirdam") {
    // Finds the random effects that supply the sire and the dam variance. The add fields are 0 for
    // an effect of its own or the first of a pair, and become nq when the name is the second of a
    // pair.
    wa.iwtsir = wa.iwtdam = -1;
    wa.iisir_add = wa.iidam_add = 0;
    map_weight(wa.weightname2, wa.wt_dcolno2, "wtcolumn2");
    // The loop has no break, since the two names may belong to different random effects.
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
        // Splits a pair at the plus sign: "G+M" gives f "G" and s "M". The second half is tested
        // separately from the first, so one pair can supply both variances: with sire "G", dam "M"
        // and 2 traits, both indices are r, iisir_add stays 0 and iidam_add is 2.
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
    // Both effects are required, and index 0 is refused as well as -1.
    if (wa.iwtsir < 1 || wa.iwtdam < 1)
      model_error1("could not find random effect for weight(s) " + fmt::pad(wa.sirevar, kName) + " " +
                   fmt::pad(wa.damvar, kName));
  }
}

void map_extra_effects() {
  // Set before the early return, so that the maximum is defined as 0 when the model has no extra
  // effects.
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
  // Each term is taken apart by the positions of its symbols, counted from 1 with 0 for absent. In
  // "age(3,LEG)" the opening bracket is at o = 4, the comma at m = 6 and the closing bracket at c
  // = 10; the count lies between o and m, the type in the three characters after m.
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
        // The term is nested only when the symbol stands before the opening bracket; one that
        // comes later does not make it so.
        datposition(part(t, 1, o - 1), q, q, mudmap.cv_dcolno(i, q), mudmap.cv_trno(i, q));
      } else {
        options.nestedcov = true;
        datposition(part(t, s + 1, o - 1), q, q, mudmap.cv_dcolno(i, q), mudmap.cv_trno(i, q));
        mudmap.cv_nested(i, q) = 1;
        std::string e = part(t, 1, s - 1);
        int tt = 0;
        datposition(e, q, q, mudmap.cv_nestcolno(i, q), tt);
        int j = 0;
        // The sign of j tells the kind of effect: 2 is the second fixed effect, -2 the second
        // extra effect. Fixed effects are searched first, so a name found among both is taken as
        // fixed. The names come from the model record, so the search does not depend on the
        // columns mapped earlier.
        for (int k = 1; k <= numbers.nfix(q) && j == 0; ++k)
          if (same(model.fixed(k, q), e)) j = k;
        for (int k = 1; k <= numbers.next(q) && j == 0; ++k)
          if (same(model.extra(k, q), e)) j = -k;
        // The name of the nesting effect is a data column at this point, since datposition would
        // have stopped otherwise, but the trait does not fit it as a fixed or extra effect.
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
      // The type when the term names none. Setting m to c below then lets the same expression read
      // the count with or without a comma: "age(2)" has its count in characters o + 1 to c - 1.
      std::string type = "POL";
      if (m == 0 || m > c) {
        m = c;
      } else {
        // The type needs three characters before the closing bracket. In "age(3,LE)" c - 1 is 8
        // and m + 3 is 9, so the run stops.
        if (c - 1 < m + 3) model_error1("Error : Covariable type too short : \"" + part(t, m + 1, c - 1) + "\"");
        type = upper3(columns(t, m + 1, m + 3));
        if (type == "LEG") {
          options.legendre = true;
        } else if (type == "BSP" || type == "PSP" || type == "SPL") {
          if (type == "SPL")
            model_error1("Error : Covariable type \"SPL\" not available - use \"BSP\" : " + fmt::quoted_trimmed(t));
          // PSP is stored as BSP and goes through the same degree handling; what remains of the
          // difference is the semipar flag and the covariance structure, which must be one of the
          // three accepted here.
          if (type == "PSP") {
            const std::string& cc = model.covcov(i, q);
            if (cc != "DD1" && cc != "DD2" && cc != "CAN")
              model_error1("Invalid covariance structure for penalised splines " + cc);
            options.semipar = true;
            type = "BSP";
          }
          options.bsplines = true;
          // The degree letter follows the type directly: "age(5,BSPQ)" gives Q, degree 2. When it
          // is left out the X is passed on, which spline_degree rejects, so a spline term must
          // state its degree.
          char d = m + 4 < c ? char_at(t, m + 4) : 'X';
          model.covdegree(i, q) = spline_degree(d);
          // Only a warning: the run goes on with the nested spline.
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
      // The text must hold exactly one whole number; an empty count or a second item stops the
      // run.
      if (!read_count(columns(t, o + 1, m - 1), k))
        model_error1("Error reading no. of regression coefficients in " + fmt::quoted_trimmed(t));
      // A count of -2 stands for coefficients 0, 1 and 2, so nreg0 is 0, nreg is 2 and nfr grows
      // by 3. A count of 2 gives coefficients 1 and 2 and adds 2. A count of 0 leaves the
      // intercept alone and adds 1.
      if (k < 1) {
        // Both 0 and negative counts are refused for USR, so such a term has no coefficient 0.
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
  // Total of regression coefficients over all traits. It must be summed after nfr has been copied,
  // because under one model the loop above counted trait 1 only: 4 coefficients and 3 traits give
  // 12.
  numbers.lim1 = 0;
  for (int q = 1; q <= numbers.nq; ++q) numbers.lim1 += numbers.nfr(q);
}

}  // namespace zl::model2mudmap_detail

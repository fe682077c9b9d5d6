// The columns of the random effects: their data columns and level maxima,
// the terms of random regressions (order of fit, basis, control
// variable) and the columns of the control variables.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "data/modelmap.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl::model2mudmap_detail {

// ---- random effects ---------------------------------------------------------------

// check_rropt: basis code of an RR option; unknown options are an error
// naming the effect.
int check_rropt(const std::string& opt, int kfit, const std::string& effect) {
  if (opt == "POL") return 0;
  if (opt == "LEG") {
    // Besides returning the code, this branch sets a program-wide flag, so one effect with LEG
    // turns it on for the whole run.
    options.legendre = true;
    return 1;
  }
  if (opt == "BSP") return 2;
  if (opt == "EIG") return 4;
  if (opt == "ONE") {
    // Any other order of fit only draws a warning; code 8 is returned either way.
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

// Parses each random effect in turn, then passes the trait 1 entries to copy_trait1, and for
// random regressions goes on to the control variables. An effect such as animal(3,LEG,age) is cut
// at its symbols by 1-based position: o = 7, m = 9, e = 13 and c = 17 give the name, order 3,
// basis LEG and control variable age.
void map_random_effects() {
  int nq = numbers.nq;
  // set up
  if (options.randreg) {
    // Row 0 lies below the random effects and takes the control variable matched to me_control at
    // the end.
    model.irmeta.alloc("irmeta", 0, numbers.mrand, 1, nq, 0);
    model.jrmeta.alloc("jrmeta", 1, numbers.mmeta, 1, nq, 0);
  }
  // Reset first because the loop only ever raises it; it stays 0 when all effects are genetic.
  levels.rn_maxlev = 0;

  // compute: columns, RR terms and level maxima
  for (int q = 1; q <= kq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      const std::string& r = model.random(i, q);
      // Without random regressions a parenthesis has no meaning here, and the whole string is
      // looked up as the name.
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
        // The option ends at the second comma, or at the closing parenthesis when no control
        // variable is named.
        int e = c;
        for (int k = m + 1; k < c; ++k)
          if (char_at(r, k) == ',') {
            e = k;
            break;
          }
        // At least three characters must lie between m and e: animal(3,LE) has m = 9 and e = 12,
        // and 11 < 12 is an error.
        if (e - 1 < m + 3) model_error1("RR type option too short " + fmt::quoted_trimmed(r));
        // The order of fit must already be read, since ONE is checked against it.
        model.irtype(i, q) = check_rropt(upper3(columns(r, m + 1, m + 3)), model.kfitrnd(i, q), r);
        if (model.irtype(i, q) == 2) {
          char d = char_at(r, m + 4);
          model.spldegree(i, q) = spline_degree(d);
        } else if (model.irtype(i, q) == 4) {
          // EIG2 gives 2; plain EIG gives 1, because the next character is then a comma or
          // parenthesis.
          model.spldegree(i, q) = is_digit(char_at(r, m + 4)) ? char_at(r, m + 4) - '0' : 1;
        }
        // With a single control variable there is nothing to choose, so a name given in the effect
        // is not compared.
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
          // Effects sharing a control variable write the same entry, so the last one stays.
          model.jrmeta(j, q) = i;
        }
      }
      if (genetic(model.covrand(i, q))) {
        ++model.ngeneff(q);
      } else {
        // Column -9 takes its number of levels from the genetic groups instead of a data column.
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
      // Called for its check alone; the level count is not kept and does not enter rn_maxlev.
      level_check(mudmap.mm_dcolno(j, q), q, model.rricontrol(j, q), true);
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
    // Filled for all nq traits directly, so no copy from trait 1 is needed.
    for (int q = 1; q <= nq; ++q) model.irmeta(0, q) = j;
  }
}

}  // namespace zl::model2mudmap_detail

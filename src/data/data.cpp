#include "data/data.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/checkdata.h"
#include "data/codeset.h"
#include "data/firstpass.h"
#include "data/model.h"
#include "data/datapass.h"
#include "data/datareader.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/phimatrix.h"
#include "recode/splines.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/residualvars_record.h"
#include "state/snp_analyses.h"
#include "state/weightedanal.h"

namespace zl {

// ---- the ordinary first pass ---------------------------------------------------------

namespace data_scan1st_detail {

using firstpass::level_code;
using firstpass::random_no;

// check_maxlevs: stops the run when a list of nlev codes would hold more
// levels than the DATA block allows its effect, maxlev.
void check_maxlevs(std::int32_t icode, int ieff, int iq, std::int64_t nlev, std::int64_t maxlev,
                   const std::string& ee) {
  if (nlev <= maxlev) return;
  errl_set(1, fmt::free("***** ERROR scanning data: too many levels ! *****"));
  errl_set(2, fmt::free("  Effect : \"" + std::string(fmt::trim(ee)) + "\";  Code : " + std::to_string(icode)));
  errl_set(3, fmt::free("  Trait no. :", iq, ";  Effect no. :", ieff));
  errl_set(4, fmt::free("  Record no. " + std::to_string(datafile.ndatrec)));
  errl_set(5, fmt::free("  Max.  no. of levels allowed : " + std::to_string(maxlev)));
  int n = 5;
  if (maxlev < 1) {
    errl_set(++n, " ");
    errl_set(++n, fmt::free("  Could you have forgotten to specify the maximum no. of "));
    errl_set(++n, fmt::free("  levels in the parameter file (description of data) ??? "));
  } else {
    errl_set(++n, fmt::free("  ... the DATA block allows \"" + std::string(fmt::trim(ee)) + "\" " + std::to_string(maxlev) +
                            (maxlev == 1 ? " level" : " levels") +
                            ": raise the number after its column's name (a generous one costs nothing)"));
  }
  write_errlines(1, n, true);
}

// The state of the pass: code lists (Set: CodeSet for codes of any value,
// RunningCodes for the running numbers of a pre-processed file; the times
// of repeated records are compared as they stand, so always a CodeSet)
// with the levels the DATA block allows each, the pairs behind
// interaction codes, and the current subject.
template <class Set>
struct Scan {
  static constexpr bool running = std::is_same_v<Set, RunningCodes>;
  int nq, mfix, mext, mmeta;
  std::vector<Set> fx, rn, ex, mm;
  std::vector<CodeSet> tv;
  std::vector<std::int64_t> fx_cap, rn_cap, ex_cap, mm_cap, tv_cap;
  // For each interaction (i, q): the pair of codes that gave each code.
  std::vector<std::unordered_map<std::int32_t, std::pair<std::int64_t, std::int64_t>>> pairs;
  firstpass::Subjects subj;

  Scan()
      : nq(numbers.nq),
        mfix(numbers.mfix),
        mext(numbers.mext),
        mmeta(numbers.mmeta),
        fx(static_cast<std::size_t>(mfix * nq)),
        rn(static_cast<std::size_t>(numbers.krand)),
        ex(static_cast<std::size_t>(mext * nq)),
        mm(static_cast<std::size_t>(mmeta)),
        tv(static_cast<std::size_t>(nq)),
        fx_cap(fx.size(), 0),
        rn_cap(rn.size(), 0),
        ex_cap(ex.size(), 0),
        mm_cap(mm.size(), 0),
        tv_cap(tv.size(), 0),
        pairs(static_cast<std::size_t>(mfix * nq)),
        subj(numbers.nq) {
    for (int q = 1; q <= nq; ++q) {
      for (int i = 1; i <= numbers.nfix(q); ++i) fx_cap[at(i, q, mfix)] = levels_allowed(4, i, q);
      for (int i = 1; i <= numbers.next(q); ++i) ex_cap[at(i, q, mext)] = levels_allowed(6, i, q);
      if (options.carry_tvar) tv_cap[static_cast<std::size_t>(q - 1)] = levels_allowed(8, 1, q);
    }
    for (int k = 1; k <= numbers.krand; ++k) rn_cap[static_cast<std::size_t>(k - 1)] = levels_allowed(5, k, 1);
    for (int j = 1; j <= mmeta && options.randreg; ++j) mm_cap[static_cast<std::size_t>(j - 1)] = levels_allowed(3, j, 1);
    // an RRC range leaves out the records whose codes lie outside it (in
    // the all-traits layout, where the reader applies it), so the running
    // numbers of its control variable start at the range's first
    if constexpr (running)
      if (options.limit_rrc && options.randreg && mmeta >= 1 && one_line_records())
        mm[0] = RunningCodes(std::max(datafile.rrc_minval, 1));
  }

  std::size_t at(int i, int q, int m) const { return static_cast<std::size_t>((q - 1) * m + (i - 1)); }
};

// accum_levels: codes value xx of data column col and enters it into the
// list of its kind (3 control variable, 4 fixed, 5 random, 6 extra effect,
// 8 time variable), stopping when the list would hold more levels than the
// DATA block allows its effect.  Codes of random effects run from 1,
// others from 0; running numbers of a pre-processed file from the first
// number of their list for every effect.
template <class Set>
void accum_levels(Scan<Set>& s, int iq, int ieff, int ii, double xx, int col, const std::string& ee) {
  // set up: the list of the kind, its effect and its levels allowed
  const bool running = Scan<Set>::running && ii != 8;
  CodeSet* times = nullptr;
  Set* set = nullptr;
  int e = ieff, t = iq;
  std::int64_t cap = 0;
  switch (ii) {
    case 3:
      set = &s.mm[static_cast<std::size_t>(ieff - 1)];
      t = 1;
      cap = s.mm_cap[static_cast<std::size_t>(ieff - 1)];
      break;
    case 4:
      set = &s.fx[s.at(ieff, iq, s.mfix)];
      cap = s.fx_cap[s.at(ieff, iq, s.mfix)];
      break;
    case 5:
      e = random_no(ieff, iq);
      if (e >= 1) {
        set = &s.rn[static_cast<std::size_t>(e - 1)];
        cap = s.rn_cap[static_cast<std::size_t>(e - 1)];
      }
      t = 1;
      break;
    case 6:
      set = &s.ex[s.at(ieff, iq, s.mext)];
      cap = s.ex_cap[s.at(ieff, iq, s.mext)];
      break;
    case 8:
      times = &s.tv[static_cast<std::size_t>(iq - 1)];
      e = 1;
      cap = s.tv_cap[static_cast<std::size_t>(iq - 1)];
      break;
    default:
      break;
  }

  // compute: the code
  int lo = ii == 5 || running ? 1 : 0;
  if constexpr (Scan<Set>::running)
    if (running && set) lo = set->first();
  const std::int32_t code =
      level_code(xx, col, iq, lo, ee, "Invalid effect code : ", running ? firstpass::kRunningHint : nullptr);

  // write: the count is tested against the levels allowed; a running
  // number stands for itself and every number of its list below it,
  // tested before it is marked
  if (times) {
    if (times->insert(code)) check_maxlevs(code, e, t, times->size(), cap, ee);
    return;
  }
  if (!set) return;
  if constexpr (Scan<Set>::running) check_maxlevs(code, e, t, set->levels_up_to(code), cap, ee);
  if (set->insert(code)) check_maxlevs(code, e, t, set->size(), cap, ee);
}

// The code of interaction i of trait q from the values of its two columns,
// each a whole number, checked to stand for one pair of codes only.
template <class Set>
void accum_interaction(Scan<Set>& s, int q, int i, const double* d) {
  // check inputs: both codes whole as they stand (2.5 with a first column
  // of 10 levels would otherwise make the whole number 25 + b)
  int ca = mudmap.fx_dcolno(i, q), cb = mudmap.fx_dcolno2(i, q);
  double a = d[ca - 1], b = d[cb - 1];
  std::int64_t whole_a = 0, whole_b = 0;
  if (read_code(a, INT64_MIN, INT64_MAX, whole_a) == CodeRead::Fraction) stop_fraction(a, ca, q, datafile.ndatrec);
  if (read_code(b, INT64_MIN, INT64_MAX, whole_b) == CodeRead::Fraction) stop_fraction(b, cb, q, datafile.ndatrec);
  // compute
  double big_l = datafile.mlevels(ca, q);
  double v = a * big_l + b;
  const std::string& ee = model.fixed(i, q);
  std::int32_t code = level_code(v, ca, q, 0, ee, "Invalid effect code : ");
  // check inputs: two pairs that share a code would merge two levels
  std::pair<std::int64_t, std::int64_t> p{whole_a, whole_b};
  auto [it, added] = s.pairs[s.at(i, q, s.mfix)].emplace(code, p);
  if (!added && it->second != p) {
    // the way out: the first column's number of levels in the DATA block
    // (the mapping makes sure there is one) is the multiplier, and one
    // above the span of the second column's codes tells every pair apart
    // (these two from their distance on)
    const std::string name(fmt::trim(ee));
    const std::size_t star = name.find('*');
    const std::string first = fmt::quoted(name.substr(0, star)), second = fmt::quoted(name.substr(star + 1));
    const auto n_a = static_cast<std::int64_t>(big_l);
    const double gap = std::fabs(static_cast<double>(p.second) - static_cast<double>(it->second.second));
    const auto apart = static_cast<std::int64_t>(std::min(gap + 1.0, 2147483647.0));
    errl_set(1, fmt::free("***** ERROR scanning data: interaction codes not unique ! *****"));
    errl_set(2, fmt::free("  Effect : \"" + name + "\";  Code : " + std::to_string(code)));
    errl_set(3, fmt::free("  Pairs of codes :", it->second.first, it->second.second, "and", p.first, p.second));
    errl_set(4, fmt::free("  Record no. " + std::to_string(datafile.ndatrec)));
    errl_set(5, fmt::free("  ... codes of the second column must lie within", n_a, "consecutive values"));
    errl_set(6, fmt::free("  ... the code of a level is " + first + " x " + std::to_string(n_a) + " + " + second + ", " +
                          std::to_string(n_a) + " the number of levels of " + first + " in the DATA block"));
    errl_set(7, fmt::free("  ... raise that number above the largest code of " + second + " less its smallest (to " +
                          std::to_string(apart) + " or more for these two pairs)"));
    write_errlines(1, 7, true);
  }
  accum_levels(s, q, i, 4, v, ca, ee);
}

// check_pedlist: the code of genetic random effect ieff of trait iq (value
// xx of data column col) must be an animal of the relationship matrix of
// that effect: its identity, or in a pre-processed file (running) its
// running number, the line of the pre-processed pedigree file.
void check_pedlist(int iq, int ieff, double xx, int col, const std::string& ee, bool running) {
  // set up: pedigree identities are whole numbers, so a fraction is a
  // damaged code, not an animal
  std::int32_t code = level_code(xx, col, iq, 1, ee, "invalid effect code : ");
  int m = pedigreelist.iranno(random_no(ieff, iq));
  int n = pedigreelist.nannew(m);
  // compute
  if (running) {
    if (code <= n) return;
    errl_set(1, fmt::free("Genetic effect code in data beyond the animals of the pre-processed pedigree : " +
                          std::string(fmt::trim(ee)), code));
    errl_set(2, fmt::free("   ... the code of an animal is its line in the pedigree file, 1 to", n));
    errl_set(3, fmt::free("   Record no. :", datafile.ndatrec));
    data_err(2, datafile.ndatrec - 1, 3);
  }
  const std::int32_t* ids = n > 0 ? pedigreelist.idwec.ptr(1, m) : nullptr;
  const char* miss = nullptr;
  if (n < 1 || code < ids[0] || code > ids[n - 1]) {
    miss = "Genetic effect code in data not found in pedigree list !";
  } else if (!std::binary_search(ids, ids + n, code)) {
    miss = "Genetic effect code in data not found in pedigree!";
  }
  if (!miss) return;
  // write
  errl_set(1, fmt::free(miss));
  errl_set(2, fmt::free("   ID in data :", code, ";  Record no. :", datafile.ndatrec));
  data_err(2, datafile.ndatrec - 1, 2);
}

// The trait variation checks: a standard deviation above 1e5 or below 1e-4
// warns and pauses; none at all or above 1e7 stops, and then the text says
// so rather than reading like the warning.
void check_trait_spread(int q) {
  if (means.nrec(q) == 0) stop_unrecorded_trait(q);
  double s = means.tr_var(q);
  if (!(s > 1e5 || s < 1e-4)) return;
  if (s > 1e7) {
    errl_set(1, fmt::free("Trait", q, "has a standard deviation above 1.0E7 - the run stops"));
    errl_set(2, fmt::free("  Mean=", means.tr_xbar(q), "  sdev =", s, "  n=", means.nrec(q)));
    errl_set(3, fmt::free("... records of so large a spread are not analysed:"));
    errl_set(4, fmt::free("    divide them by a suitable number (a power of 10) and run again"));
    write_errlines(1, 4, true);
  }
  errl_set(1, fmt::free("Warning: trait with large/small standard deviation", q));
  errl_set(2, fmt::free("  Mean=", means.tr_xbar(q), "  sdev =", s, "  n=", means.nrec(q)));
  if (s == 0.0) {
    errl_set(3, fmt::free("NO variation at all - no analysis!"));
    write_errlines(1, 3, true);
  }
  errl_set(3, fmt::free("... this just may lead to numerical problems - "));
  errl_set(4, fmt::free("    suggest you scale records by dividing by a suitable no."));
  write_errlines(1, 4, false);
  zlm_pause();
}

void alloc_lists() {
  int nq = numbers.nq;
  levels.fx_nlev.alloc("fx_nlev", 1, numbers.mfix, 1, nq, 0);
  levels.fx_codes.alloc("fx_codes", 1, numbers.mfix, 1, nq);
  levels.rn_nlev.alloc("rn_nlev", 1, numbers.krand, 1, 1, 0);
  levels.rn_codes.alloc("rn_codes", 1, numbers.krand, 1, 1);
  if (levels.ex_maxlev > 0) {
    levels.ex_nlev.alloc("ex_nlev", 1, numbers.mext, 1, nq, 0);
    levels.ex_codes.alloc("ex_codes", 1, numbers.mext, 1, nq);
  }
  if (options.randreg) {
    levels.mm_nlev.alloc("mm_nlev", 1, numbers.mmeta, 1, 1, 0);
    levels.mm_codes.alloc("mm_codes", 1, numbers.mmeta, 1, 1);
  }
  if (options.carry_tvar) {
    levels.tv_nlev.alloc("tv_nlev", 1, 1, 1, nq, 0);
    levels.tv_codes.alloc("tv_codes", 1, 1, 1, nq);
  }
}

// finish_list: one code list into levels: its number of levels and its
// codes.  The running numbers of a pre-processed file are the levels
// themselves, so none may be missing: a level without records would be
// one the ordinary pass does not make (a general inverse's levels are its
// rows, and those without records are its own; kind 5 with gin set).
template <class Set>
void finish_list(Set& c, int& nlev, CodeList& codes, const char* name, int kind, int e, int q, bool gin = false) {
  if constexpr (Scan<Set>::running) {
    if (!gin && c.first_missing() > 0) firstpass::missing_code(kind, e, q, c.first_missing(), c.largest(), c.first());
    nlev = static_cast<int>(c.levels());
  } else {
    nlev = static_cast<int>(c.size());
  }
  c.finish(codes, name);
}

// Hands the code lists of the pass over to levels.
template <class Set>
void finish_lists(Scan<Set>& s) {
  int nq = numbers.nq;
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= s.mfix; ++i)
      finish_list(s.fx[s.at(i, q, s.mfix)], levels.fx_nlev(i, q), levels.fx_codes(i, q), "fx_codes", 4, i, q);
  for (int k = 1; k <= numbers.krand; ++k)
    finish_list(s.rn[static_cast<std::size_t>(k - 1)], levels.rn_nlev(k, 1), levels.rn_codes(k, 1), "rn_codes", 5, k, 1,
                cov_option(model.kovrnd(k)) == CovOption::Gin);
  if (levels.ex_maxlev > 0)
    for (int q = 1; q <= nq; ++q)
      for (int i = 1; i <= s.mext; ++i)
        finish_list(s.ex[s.at(i, q, s.mext)], levels.ex_nlev(i, q), levels.ex_codes(i, q), "ex_codes", 6, i, q);
  if (options.randreg)
    for (int j = 1; j <= s.mmeta; ++j)
      finish_list(s.mm[static_cast<std::size_t>(j - 1)], levels.mm_nlev(j, 1), levels.mm_codes(j, 1), "mm_codes", 3, j, 1);
  if (options.carry_tvar)
    for (int q = 1; q <= nq; ++q) {
      CodeSet& c = s.tv[static_cast<std::size_t>(q - 1)];
      levels.tv_nlev(1, q) = static_cast<int>(c.size());
      c.finish(levels.tv_codes(1, q), "tv_codes");
    }
}

// scan_pass: the first pass with the code lists of Set; stage names the
// pass on the screen (with -d).
template <class Set>
void scan_pass(const char* stage) {
  // set up
  if (options.details) io::screen(fmt::free(std::string("Start \"") + stage + "\" "));
  int nq = numbers.nq;
  firstpass::alloc_stats();
  means.countskip = true;
  auto& wa = weightedanal;
  firstpass::alloc_weight_stats();
  alloc_lists();
  Scan<Set> s;
  const std::string time_name = fmt::pad("time variable", 20);
  const bool all_traits = one_line_records();
  std::vector<int> present;
  present.reserve(static_cast<std::size_t>(nq));
  // each trait's values of the residual's control variable
  std::vector<CodeSet> class_codes(options.randreg ? static_cast<std::size_t>(nq) : 0);
  const Arr2<CovOption> rn_opt = firstpass::random_options();
  DataPass pass;
  DataRecord rec;

  // compute: one record after another
  while (pass.next(rec)) {
    const int iq = rec.trait;
    auto val = [&rec](int col) { return rec(col); };

    // the traits of the record, and covariables of zero
    present.clear();
    for (int q = all_traits ? 1 : iq; q <= (all_traits ? nq : iq); ++q)
      if (val(mudmap.tr_dcolno(q)) != static_cast<double>(datafile.missvalue(q))) present.push_back(q);
    bool leave_out = false;
    for (int q : present) {
      for (int i = 1; i <= numbers.ncov(q) && !leave_out; ++i) {
        if (val(mudmap.cv_dcolno(i, q)) != 0.0 || datafile.zerocov(i, q) == ZeroCov::Fit) continue;
        if (datafile.zerocov(i, q) == ZeroCov::Ign) {
          leave_out = true;
        } else {
          // Name the covariable and the very line that settles it: a SNP
          // covariable holds allele counts, of which 0 is one.
          const std::string cv(fmt::trim(model.covar(i, q)));
          errl_set(1, fmt::free("Value of zero encountered for covariable \"" + cv + "\" of trait", q, "- data record",
                                pass.records()));
          errl_set(2, fmt::free("-- option FIT/IGN not set; update .par file ! In its SPECIAL block add"));
          errl_set(3, "      COVZER " + cv + " FIT    (a value of 0 is a value, as a SNP allele count)");
          errl_set(4, "   or COVZER " + cv + " IGN    (leave out the records with 0)");
          write_errlines(1, 4, true);
        }
      }
      if (leave_out) break;
    }
    if (leave_out) continue;

    // the subject
    int q1 = all_traits ? 1 : iq;
    int sc = mudmap.subject(q1);
    if (sc < 1) {
      s.subj.close();
      ++s.subj.ipre;
    } else if (subject_identity(val(sc), q1) != s.subj.ipre) {
      // identities as the recoding pass groups records by them
      s.subj.next(q1, val(sc));
    }

    // statistics and codes of each trait present
    for (int q : present) {
      for (int i = 1; i <= numbers.ncov(q); ++i) firstpass::accum_stat(2, q, i, val(mudmap.cv_dcolno(i, q)));
      firstpass::accum_stat(1, q, 0, val(mudmap.tr_dcolno(q)));
      const int c0 = s.subj.rr_pairs ? model.kkmeta(0) : 0;
      const int tc = s.subj.times ? mudmap.peq_dcolno(q) : s.subj.rr_pairs ? mudmap.mm_dcolno(c0, q) : 0;
      s.subj.count(q, tc > 0 ? level_code(val(tc), tc, q, 0, s.subj.times ? time_name : model.rricontrol(c0, q),
                                          "Invalid effect code : ")
                             : 0);
      if (options.randreg)
        for (int i = 1; i <= numbers.nmeta(q); ++i) {
          const int mc = mudmap.mm_dcolno(i, q);
          double v = val(mc);
          firstpass::accum_stat(3, q, i, v);
          accum_levels(s, q, i, 3, v, mc, model.rricontrol(i, q));
          if (i == model.kkmeta(0))
            class_codes[static_cast<std::size_t>(q - 1)].insert(level_code(v, mc, q, 0, model.rricontrol(i, q),
                                                                           "Invalid effect code : "));
        }
      for (int i = 1; i <= numbers.nfix(q); ++i) {
        if (mudmap.fx_interact(i, q)) {
          accum_interaction(s, q, i, rec.values());
        } else {
          accum_levels(s, q, i, 4, val(mudmap.fx_dcolno(i, q)), mudmap.fx_dcolno(i, q), model.fixed(i, q));
        }
      }
      for (int i = 1; i <= numbers.nrand(q); ++i) {
        if (pedigree_based(rn_opt(i, q))) {
          check_pedlist(q, i, val(mudmap.rn_dcolno(i, q)), mudmap.rn_dcolno(i, q), model.random(i, q),
                        Scan<Set>::running);
        } else if (mudmap.rn_dcolno(i, q) > 0) {
          accum_levels(s, q, i, 5, val(mudmap.rn_dcolno(i, q)), mudmap.rn_dcolno(i, q), model.random(i, q));
        }
      }
      for (int i = 1; i <= numbers.next(q); ++i)
        accum_levels(s, q, i, 6, val(mudmap.ex_dcolno(i, q)), mudmap.ex_dcolno(i, q), model.extra(i, q));
      if (wa.useweights) firstpass::check_weight(q, val(wa.wt_dcolno(q)), pass.line());
      if (wa.useweights && wa.sirdam) firstpass::check_weight(q, val(wa.wt_dcolno2(q)), pass.line(), true);
      if (options.weighted) firstpass::accum_weight(q, val(wa.wt_dcolno(q)));
      if (options.carry_tvar) accum_levels(s, q, 1, 8, val(mudmap.peq_dcolno(q)), mudmap.peq_dcolno(q), time_name);
    }
  }

  // write: the last subject, the covariable values, the code lists
  s.subj.close();
  means.countskip = false;
  collect_covalues(pass);
  pass.close();
  finish_lists(s);

  // write: means and standard deviations, with the checks of variation
  firstpass::finish_stats();
  for (int q = 1; q <= nq; ++q) check_trait_spread(q);
  firstpass::finish_weight_stats();
  firstpass::random_effect_levels(true);
  // A SNP covariable's column only stands in for the allele counts of
  // each SNP, which replace it: a constant placeholder is no fault.
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i)
      if (means.cv_min(i, q) == means.cv_max(i, q) && !snp_covariable(i, q)) {
        errl_set(1, fmt::free("No variation for covariable \"" + std::string(fmt::trim(model.covar(i, q))) + "\""));
        errl_set(2, fmt::free(" ... trait no.", q, "  value =", means.cv_min(i, q)));
        errl_set(3, fmt::free("  -> need to omit this from model"));
        write_errlines(1, 3, true);
      }
  if (options.randreg) {
    mm2ages();
    count_class_traits(class_codes);
    count_class_pairs(s.subj.pairs_at);
    class_level_patterns();
  }
  if (options.details && options.carry_tvar) {
    std::string l = fmt::free("tv_levels");
    for (int q = 1; q <= nq; ++q) l += " " + fmt::free_item(levels.tv_nlev(1, q));
    io::screen(l);
    for (int q = 1; q <= nq; ++q) {
      std::string c = fmt::free("tv_codes");
      for (int j = 1; j <= levels.tv_nlev(1, q); ++j) c += " " + fmt::free_item(levels.tv_codes(1, q)(j));
      io::screen(c);
    }
  }
  if (options.details) io::screen(fmt::free("END data_scan1st"));
}

}  // namespace data_scan1st_detail

namespace firstpass {

void scan(Codes codes) {
  using namespace data_scan1st_detail;
  if (codes == Codes::Running) {
    scan_pass<RunningCodes>("DATA_PREPROC");
  } else {
    scan_pass<CodeSet>("DATA_SCAN1ST");
  }
}

}  // namespace firstpass

void data_scan1st() { firstpass::scan(firstpass::Codes::Listed); }

// ---- measurement-error classes -------------------------------------------------------------

namespace {

// count_class_levels: model.me_nlevels from model.me_runno, and a note on
// the screen and in the log for every class that no value of the data
// falls in.  Such a class is held at its starting values, not estimated:
// one parameter file then serves subsets of the data that lack a class.
void count_class_levels(int nsteps, ResStructure rs) {
  auto& cnt = model.me_nlevels;
  cnt.alloc("me_nlev", 1, std::max(nsteps, 1), 0);
  for (int j = model.me_runno.lo(); j <= model.me_runno.hi(); ++j) {
    const int m = model.me_runno(j);
    if (m >= 1 && m <= nsteps) ++cnt(m);
  }
  const int c = model.kkmeta(0);
  const std::string var = model.rrcontrol.allocated() && c >= model.rrcontrol.lo() && c <= model.rrcontrol.hi()
                              ? fmt::trimmed(model.rrcontrol(c))
                              : std::string();
  int n = 0;
  for (int m = 1; m <= nsteps && n + 4 <= 124; ++m) {
    if (cnt(m) > 0) continue;
    errl_set(++n, fmt::free("Residual class", m, "of", nsteps, "holds no record: no value of \"" + var +
                            "\" in the data falls in it"));
    if (rs == ResStructure::Het && model.me_range.allocated())
      errl_set(++n, fmt::free("   ... its range is", model.me_range(1, m), "to", model.me_range(2, m)));
    else if (rs == ResStructure::Ind)
      errl_set(++n, fmt::free("   ... \"" + fmt::trimmed(filenames.me_varfile) + "\" gives class", m,
                              "to no value of the data"));
    errl_set(++n, fmt::free("   ... its residual covariances keep their starting values: not estimated, not counted"));
    errl_set(++n, fmt::free("       as parameters"));
  }
  if (n > 0) write_errlines(1, n, false);
}

// code_class: the residual class (1..nsteps) of code of the residual's
// control variable, all the codes of that variable over the traits; 0 for
// a code not among them or a class out of range.
int code_class(const CodeList& all, std::int32_t code, int nsteps) {
  const std::int32_t* b = all.data();
  const std::int32_t* e = b + all.size();
  const std::int32_t* at = std::lower_bound(b, e, code);
  if (at == e || *at != code) return 0;
  const int m = model.me_runno(static_cast<std::int64_t>(at - b) + 1);
  return m >= 1 && m <= nsteps ? m : 0;
}

}  // namespace

void count_class_traits(std::vector<CodeSet>& codes) {
  // set up
  const int nq = numbers.nq, nsteps = std::max(model.rr_resteps, 1);
  const int c = model.kkmeta(0);
  const CodeList& all = levels.mm_codes(c, 1);
  auto& cnt = model.me_ntrait;
  cnt.alloc("me_ntrai", 1, nsteps, 1, std::max(nq, 1), 0);

  // compute: each code's level among all traits' codes, and its class
  for (int q = 1; q <= nq && static_cast<std::size_t>(q) <= codes.size(); ++q) {
    CodeList mine;
    codes[static_cast<std::size_t>(q - 1)].finish(mine, "trcodes");
    const std::int32_t* b = all.data();
    const std::int32_t* e = b + all.size();
    for (std::int64_t k = 1; k <= mine.size(); ++k) {
      const std::int32_t* at = std::lower_bound(b, e, mine(k));
      if (at == e || *at != mine(k)) continue;
      const int m = model.me_runno(static_cast<std::int64_t>(at - b) + 1);
      if (m >= 1 && m <= nsteps) ++cnt(m, q);
    }
  }

  // write: a class with records that holds none of a trait
  if (nq < 2) return;
  int n = 0;
  for (int m = 1; m <= model.rr_resteps; ++m)
    for (int q = 1; q <= nq && n + 3 <= 124; ++q) {
      if (model.me_nlevels(m) == 0 || cnt(m, q) > 0) continue;
      const bool named = model.trait.allocated() && q >= model.trait.lo() && q <= model.trait.hi();
      const std::string t = named ? fmt::trimmed(model.trait(q)) : std::string();
      errl_set(++n, fmt::free("Residual class", m, "of", model.rr_resteps, "holds no record of trait", q,
                              t.empty() ? std::string() : "(" + t + ")"));
      errl_set(++n, fmt::free("   ... its residual variance of that trait keeps its starting value, its covariances"));
      errl_set(++n, fmt::free("       are held at zero: not estimated, not counted as parameters"));
    }
  if (n > 0) write_errlines(1, n, false);
}

void count_class_pairs(const std::map<std::int32_t, std::vector<std::int64_t>>& pairs_at) {
  // set up
  const int nq = numbers.nq, nsteps = std::max(model.rr_resteps, 1);
  if (nq < 2) return;
  const CodeList& all = levels.mm_codes(model.kkmeta(0), 1);
  auto& cnt = model.me_npair;
  cnt.alloc("me_npair", 1, nsteps, 1, nq * (nq + 1) / 2, 0);

  // compute: each code's level among all traits' codes, and its class
  for (const auto& [code, counts] : pairs_at) {
    const int m = code_class(all, code, nsteps);
    if (m == 0) continue;
    for (int i = 1; i < nq; ++i)
      for (int j = i + 1; j <= nq; ++j) cnt(m, ihmssf(i, j, nq)) += counts[static_cast<std::size_t>(i - 1) * nq + (j - 1)];
  }

  // write: a class with records of both traits, none at one value
  auto trait = [](int q) {
    const bool named = model.trait.allocated() && q >= model.trait.lo() && q <= model.trait.hi();
    const std::string t = named ? fmt::trimmed(model.trait(q)) : std::string();
    return std::to_string(q) + (t.empty() ? std::string() : " (" + t + ")");
  };
  const int c = model.kkmeta(0);
  const std::string var = model.rrcontrol.allocated() && c >= model.rrcontrol.lo() && c <= model.rrcontrol.hi()
                              ? fmt::trimmed(model.rrcontrol(c))
                              : std::string();
  int n = 0;
  for (int m = 1; m <= model.rr_resteps; ++m)
    for (int i = 1; i < nq; ++i)
      for (int j = i + 1; j <= nq && n + 3 <= 124; ++j) {
        if (cnt(m, ihmssf(i, j, nq)) > 0 || model.me_nlevels(m) == 0) continue;
        if (model.me_ntrait.allocated() && (model.me_ntrait(m, i) == 0 || model.me_ntrait(m, j) == 0)) continue;
        const std::string where =
            model.rr_resteps > 1 ? fmt::free("Residual class", m, "of", model.rr_resteps, "holds") : std::string("The data hold");
        errl_set(++n, where + " no records of traits " + trait(i) + " and " + trait(j) + " at one value of \"" + var +
                          "\" on one animal");
        errl_set(++n, fmt::free("   ... their residual covariance there links no records: it is held at zero, not estimated,"));
        errl_set(++n, fmt::free("       not counted as a parameter"));
      }
  if (n > 0) write_errlines(1, n, false);
}

void class_level_patterns() {
  // set up
  auto& pats = residualvars.rr_levels;
  if (pats.empty()) return;
  const CodeList& all = levels.mm_codes(model.kkmeta(0), 1);
  const int nsteps = std::max(model.rr_resteps, 1);

  // compute: the class of each value; of the patterns of one class with
  // the same counts the first in the data stays
  std::set<std::pair<int, std::vector<int>>> seen;
  std::vector<LevelPattern> kept;
  for (LevelPattern& p : pats) {
    p.cls = code_class(all, p.value, nsteps);
    if (p.cls > 0 && seen.emplace(p.cls, p.counts).second) kept.push_back(std::move(p));
  }
  pats = std::move(kept);
}

void mm2ages() {
  // set up
  int c = model.kkmeta(0);
  int nlev = levels.mm_nlev(c, 1);
  const CodeList& codes = levels.mm_codes(c, 1);
  model.me_runno.alloc("me_runno", 1, nlev, -1);
  int nsteps = model.rr_resteps;

  // compute
  const ResStructure rs = res_structure(model.rr_resvar);
  if (rs == ResStructure::Hom) {
    model.me_runno.fill(1);
  } else if (rs == ResStructure::Het) {
    if (!model.me_range.allocated() || model.me_range.hi2() < nsteps) {
      errl_set(1, fmt::free("Definition of ME variance function incomplete"));
      errl_set(2, fmt::free("  ... ranges of the classes not given"));
      write_errlines(1, 2, true);
    }
    int n = 0;
    for (int j = 1; j <= nlev; ++j) {
      int v = codes(j);
      for (int i = 1; i <= nsteps; ++i)
        if (model.me_range(1, i) <= v && v <= model.me_range(2, i)) {
          model.me_runno(j) = i;
          break;
        }
      if (model.me_runno(j) < 0 && n + 2 <= 124) {
        errl_set(++n, fmt::free("Definition of ME variance function incomplete"));
        errl_set(++n, fmt::free("  ... no interval found for value ", v));
      }
    }
    if (n > 0) write_errlines(1, n, true);
  } else if (rs == ResStructure::Ind) {
    // The class file gives, level by level, the value and its class.
    std::string name(fmt::trim(filenames.me_varfile));
    if (!open_input(io::kMeClassIn, name)) {
      errl_set(1, fmt::free("Error opening file with running no.s for ME variances"));
      errl_set(2, fmt::free("   ... file name : \"" + name + "\""));
      write_errlines(1, 2, true);
    }
    for (int j = 1; j <= nlev; ++j) {
      int v = codes(j);
      std::int64_t wn[2] = {0, 0};
      LineRead r = read_ints(io::kMeClassIn, 2, wn);
      if (options.details) io::screen(fmt::free("mm2ages", j, v, wn[0], wn[1]));
      std::string why;
      if (r != LineRead::Ok) {
        why = fmt::free("   ... current level no.", j, v);
      } else if (wn[0] != v) {
        why = fmt::free("   ... levels do not match", j, v, wn[0]);
      } else if (wn[1] < 1 || wn[1] > nsteps) {
        why = fmt::free("   ... running no. out of range", j, v, wn[1], nsteps);
      } else {
        model.me_runno(j) = static_cast<int>(wn[1]);
        continue;
      }
      close_input(io::kMeClassIn);
      errl_set(1, fmt::free("Error reading running no.s for ME variances"));
      errl_set(2, why);
      write_errlines(1, 2, true);
    }
    close_input(io::kMeClassIn);
  } else {
    // Without a residual structure for random regressions no class is known.
    errl_set(1, fmt::free("Structure of ME variances (HOM, HET or IND) not given"));
    errl_set(2, fmt::free("   ... residual VARIANCE block of the random regression analysis missing ?"));
    write_errlines(1, 2, true);
  }

  // write: the classes no record falls in are named; their matrices keep
  // their starting values (no record tells anything about them)
  count_class_levels(nsteps, rs);
  phimatrix();
}

}  // namespace zl

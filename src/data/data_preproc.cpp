#include "data/data_preproc.h"

#include <algorithm>
#include <string>

#include "data/data.h"
#include "data/datapass.h"
#include "data/firstpass.h"
#include "data/datareader.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/codes.h"
#include "recode/splines.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/weightedanal.h"

namespace zl {

namespace data_preproc_detail {

// bccum_levels: counts the levels of a pre-processed effect, whose codes
// are running numbers: a new code must be one more than the count so far
// (a skipped number is an invalid code); code 0 of an effect other than a
// random effect is accepted and not counted.
void bccum_levels(int q, int i, int kind, double value, const std::string& name) {
  // set up
  int* count = nullptr;
  if (kind == 3) {
    count = &levels.mm_nlev(i, 1);
  } else if (kind == 4) {
    count = &levels.fx_nlev(i, q);
  } else if (kind == 5) {
    int k = firstpass::random_no(i, q);
    if (k < 1) return;
    count = &levels.rn_nlev(k, 1);
  } else if (kind == 6) {
    count = &levels.ex_nlev(i, q);
  } else {
    return;
  }
  // compute
  std::int32_t code = firstpass::level_code(value, kind == 5 ? 1 : 0, name, "Invalid effect code : ");
  if (code > *count + 1) {
    errl_set(1, fmt::free("Invalid effect code : " + std::string(fmt::trim(name)), value, code));
    data_err(2, datafile.ndatrec - 1, 1);
  }
  if (code > *count) *count = code;
}

// Identity tables 1..n for every list of a count table.
void identity_codes(const Arr2<int>& nlev, Arr2<CodeList>& codes, const char* name, std::int64_t& maxlev) {
  maxlev = 0;
  codes.alloc(name, nlev.lo1(), nlev.hi1(), nlev.lo2(), nlev.hi2());
  for (std::int64_t t = nlev.lo2(); t <= nlev.hi2(); ++t)
    for (std::int64_t e = nlev.lo1(); e <= nlev.hi1(); ++e) {
      int n = nlev(e, t);
      maxlev = std::max<std::int64_t>(maxlev, n);
      CodeList& c = codes(e, t);
      c.alloc(name, 1, n);
      for (int j = 1; j <= n; ++j) c(j) = j;
    }
}

}  // namespace data_preproc_detail

// data_preproc: the first pass over a pre-processed data file, whose effect
// codes are running numbers 1, 2, 3, ...: statistics (means), numbers of
// levels with identity code tables (levels), and the largest numbers of
// records of one subject.  Codes that are not running numbers end the run.
void data_preproc() {
  using namespace data_preproc_detail;
  // set up
  if (options.details) io::screen(fmt::free("Start \"DATA_PREPROC\" "));
  int nq = numbers.nq;
  firstpass::alloc_stats();
  firstpass::alloc_weight_stats();
  if (options.randreg) levels.mm_nlev.alloc("mm_nlev", 1, numbers.mmeta, 1, 1, 0);
  levels.fx_nlev.alloc("fx_nlev", 1, numbers.mfix, 1, nq, 0);
  levels.rn_nlev.alloc("rn_nlev", 1, numbers.krand, 1, 1, 0);
  bool extra = levels.ex_maxlev > 0;
  if (extra) levels.ex_nlev.alloc("ex_nlev", 1, numbers.mext, 1, nq, 0);
  firstpass::Subjects subj(nq);
  const bool all_traits = one_line_records();
  const Arr2<CovOption> rn_opt = firstpass::random_options();
  DataPass pass;
  DataRecord rec;
  // each trait's values of the residual's control variable
  std::vector<CodeSet> class_codes(options.randreg ? static_cast<std::size_t>(nq) : 0);

  // compute
  while (pass.next(rec)) {
    auto val = [&rec](int col) { return rec(col); };
    int q = all_traits ? 1 : rec.trait;

    // the subject
    int sc = mudmap.subject(q);
    if (sc < 1) {
      subj.close();
      ++subj.ipre;
    } else if (subject_identity(val(sc)) != subj.ipre) {
      subj.next(q, val(sc));
    }

    // the traits of the record
    for (int t = all_traits ? 1 : q; t <= (all_traits ? nq : q); ++t) {
      double y = val(mudmap.tr_dcolno(t));
      if (y == static_cast<double>(datafile.missvalue(t))) continue;
      firstpass::accum_stat(1, t, 0, y);
      if (weightedanal.useweights) firstpass::check_weight(t, val(weightedanal.wt_dcolno(t)), pass.line());
      if (weightedanal.useweights && weightedanal.sirdam)
        firstpass::check_weight(t, val(weightedanal.wt_dcolno2(t)), pass.line(), true);
      if (options.weighted) firstpass::accum_weight(t, val(weightedanal.wt_dcolno(t)));
      // the time as the recoding codes it (no level list is kept for it here)
      const int c0 = subj.rr_pairs ? model.kkmeta(0) : 0;
      subj.count(t, subj.times      ? code_of(val(mudmap.peq_dcolno(t)))
                    : subj.rr_pairs ? firstpass::level_code(val(mudmap.mm_dcolno(c0, t)), 0, model.rricontrol(c0, t),
                                                            "Invalid effect code : ")
                                    : 0);
      for (int i = 1; i <= numbers.ncov(t); ++i) firstpass::accum_stat(2, t, i, val(mudmap.cv_dcolno(i, t)));
      if (options.randreg)
        for (int i = 1; i <= numbers.nmeta(t); ++i) {
          double v = val(mudmap.mm_dcolno(i, t));
          firstpass::accum_stat(3, t, i, v);
          bccum_levels(t, i, 3, v, model.rricontrol(i, t));
          if (i == model.kkmeta(0))
            class_codes[static_cast<std::size_t>(t - 1)].insert(
                firstpass::level_code(v, 0, model.rricontrol(i, t), "Invalid effect code : "));
        }
      for (int i = 1; i <= numbers.nfix(t); ++i) {
        double v = val(mudmap.fx_dcolno(i, t));
        if (mudmap.fx_interact(i, t))
          v = v * datafile.mlevels(mudmap.fx_dcolno(i, t), t) + val(mudmap.fx_dcolno2(i, t));
        bccum_levels(t, i, 4, v, model.fixed(i, t));
      }
      for (int i = 1; i <= numbers.nrand(t); ++i)
        if (rn_opt(i, t) != CovOption::Nrm && mudmap.rn_dcolno(i, t) > 0)
          bccum_levels(t, i, 5, val(mudmap.rn_dcolno(i, t)), model.random(i, t));
      for (int i = 1; i <= numbers.next(t); ++i) bccum_levels(t, i, 6, val(mudmap.ex_dcolno(i, t)), model.extra(i, t));
    }
  }

  // write: the last subject and the covariable values
  subj.close();
  if (options.details) io::screen(fmt::free("all data read", datafile.ndatrec));
  collect_covalues(pass);
  pass.close();

  // write: identity code tables (genetic effects have none)
  identity_codes(levels.fx_nlev, levels.fx_codes, "fx_codes", levels.fx_maxlev);
  identity_codes(levels.rn_nlev, levels.rn_codes, "rn_codes", levels.rn_maxlev);
  for (int k = 1; k <= numbers.krand; ++k)
    if (pedigree_based(cov_option(model.kovrnd(k)))) levels.rn_codes(k, 1).alloc("rn_codes", 1, 0);
  if (options.details) io::screen(fmt::free("fx_maxlev", levels.fx_maxlev, "rn_maxlev", levels.rn_maxlev));
  if (options.randreg) identity_codes(levels.mm_nlev, levels.mm_codes, "mm_codes", levels.mm_maxlev);
  if (extra) identity_codes(levels.ex_nlev, levels.ex_codes, "ex_codes", levels.ex_maxlev);

  // write: means and standard deviations, levels of random effects
  firstpass::finish_stats();
  firstpass::finish_weight_stats();
  firstpass::random_effect_levels(false);
  if (options.randreg) {
    mm2ages();
    count_class_traits(class_codes);
    count_class_pairs(subj.pairs_at);
  }
  if (options.details) io::screen(fmt::free("END data_scan1st"));
}

}  // namespace zl

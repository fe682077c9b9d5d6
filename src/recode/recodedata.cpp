#include "recode/recodedata.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "data/datapass.h"
#include "data/firstpass.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/codes.h"
#include "recode/gathering.h"
#include "recode/legendre.h"
#include "recode/reachedrows.h"
#include "recode/recfiles.h"
#include "recode/socialgroups.h"
#include "recode/splines.h"
#include "recode/usrfuncs.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl {

// ---- subject recoding ------------------------------------------------------------------------

namespace {

// The entries of one random-effect position of record r of trait q.
struct Entries {
  std::int32_t eq[64];
  int n = 0;
  std::int32_t* big = nullptr;
};

// Equations of random-effect position i of record r of trait q, into out
// (out.size() entries; 0 marks a reserved row left at -9).
void random_entries(bool prince, int r, int q, int i, const Arr1<int>& kxfit, const Arr1<std::int32_t>& rn_start,
                    std::vector<std::int32_t>& out) {
  out.clear();
  const auto& d = datavecs;
  int nq = numbers.nq;
  int l = d.iraand(i, r);
  int k = model.nranno(i, q), am = 0;
  if (options.sigam && model.mark_sigam(i, q) == 2) {
    k = model.nranno2(i, q);
    am = model.add_sigam(i, q);
  }
  std::int32_t b = rn_start(k) + (l - 1) * kxfit(k);
  bool social = socialeffects.social.allocated() && socialeffects.social(i, q);
  if (!options.randreg) {
    if (!prince) {
      out.push_back(b + model.iqrun(q, i) + am);
    } else {
      for (int j = 1; j <= kxfit(k); ++j) out.push_back(b + j);
    }
  } else if (options.principal) {
    for (int j = 1; j <= kxfit(k); ++j) out.push_back(b + j);
  } else if (social) {
    // the associative effects of the group mates: an empty slot keeps its
    // rows, the record's own animal takes none
    // with several traits a record takes only its own trait's
    // coefficients of each mate, as many as the equation count allows
    auto& se = socialeffects;
    int g = d.igroup(r);
    int n = get_kxx(k, i, q, kxfit), off = 0;
    if (nq > 1) {
      n = model.ksfit(k, q);
      for (int t = 1; t < q; ++t) off += model.ksfit(k, t);
    }
    for (int s = 1; s <= se.mxmates; ++s) {
      std::int32_t mate = se.mate(s, g, q);
      if (mate == l) continue;
      for (int j = 1; j <= n; ++j)
        out.push_back(mate == 0 ? 0 : rn_start(k) + (mate - 1) * kxfit(k) + am + off + j);
    }
  } else if (nq == 1) {
    int n = options.sigam ? get_kxx(k, i, q, kxfit) : kxfit(k);
    for (int j = 1; j <= n; ++j) out.push_back(b + (options.sigam ? am : 0) + j);
  } else {
    int s = 0;
    for (int t = 1; t < q; ++t) s += model.ksfit(k, t);
    for (int j = 1; j <= model.ksfit(k, q); ++j) out.push_back(b + am + s + j);
  }
}

}  // namespace

namespace {

// Records of a subject up to which it is written whole even when its
// residual matrix is diagonal.  A subject written record by record costs
// every pass a subject's overhead (its records on the files, which the
// passes hold in memory, their reading, the set-up of its matrices) per
// record; one written whole costs work in the pairs of its records.
// Measured on 400,000 records of one trait in subjects of n records each:
// whole took 0.65 of the time apart for log L and 0.75 for an AI-REML
// iterate at n = 32, as much for the iterate at n = 64, 1.4 times as much
// at n = 128; and less memory throughout.  The ordinary subject, a few
// records, is written as it always was (bench/ordinary).
constexpr int kWholeRecords = 64;

// records_apart_ok: the records of the current subject (kkk record
// columns, mark(q) records of trait q) can be written one by one: their
// residual matrix is diagonal whatever the point (all of one trait,
// without a PEQ effect, whose covariances alone couple records of one
// trait).  Random regressions keep their subjects (their own chain of
// residual matrices), as do SNP runs (their allele counts are read per
// subject).  Such a subject is written whole, which is faster, when it
// has at most kWholeRecords records and its combination of counts has
// room among those of such subjects, else record by record.
bool records_apart_ok(int kkk, const Arr1<std::int32_t>& mark) {
  if (kkk < 2 || datavecs.nobs != kkk) return false;
  if (options.randreg || options.snipit || options.snpout || residualvars.peq_model) return false;
  const std::int32_t* m = mark.data();
  int traits = 0;
  for (std::int64_t q = 0, n = mark.size(); q < n; ++q) traits += m[q] > 0;
  return traits == 1;
}

// recode_records: recode for the records (and columns) first ..
// first + kkk - 1 of the current subject, written as one subject; whole:
// they could have been written one by one (combination_no).
void recode_records(bool prince, int first, int kkk, const Arr1<std::int32_t>& mark, const Arr1<int>& kxfit,
                    const Arr2<std::int32_t>& ifix, int iun1, int iun2, std::int32_t& maxnr,
                    const Arr2<std::int32_t>& fx_start, const Arr1<std::int32_t>& rn_start,
                    const Arr1<std::int32_t>* neq_mean, bool whole) {
  // set up
  auto& d = datavecs;
  d.nr = 0;
  std::int64_t rows = d.ieqnr.hi1() - d.ieqnr.lo1() + 1;
  std::int32_t* cols = d.ieqnr.data() + rows * (first - 1);
  std::fill_n(cols, rows * kkk, -9);
  static thread_local std::vector<std::int32_t> ent;

  // compute: the equations of each record
  for (int r = first; r < first + kkk; ++r) {
    int q = d.ynq(r);
    int m = 0;
    auto put = [&](std::int32_t eq) {
      ++m;
      if (eq == 0) return;  // a reserved row stays -9
      d.ieqnr(m, r) = eq;
      add_code(eq, d.nr);
    };
    for (int i = 1; i <= numbers.nfix(q); ++i) put(fx_start(i, q) + ifix(i, r));
    if (model.mean(q)) put(neq_mean ? (*neq_mean)(q) : mmequations.neq_mean(q));
    // A correlated pair ("--ampair") needs no entries of its own: each
    // effect's coefficients are already a run within the pair's level
    // block, a reduced-rank pair's components are the whole block, and the
    // record multipliers fill exactly the positions of these entries (with
    // the pair's whole block at every position, a random regression would
    // load the wrong coefficients and a social effect its own level
    // instead of its mates').
    if (options.sweetfa) {
      // factor-analytic pairs share one block of equations per level
      bool rr_multi = numbers.nq >= 2 && options.randreg && !options.principal;
      int np = numbers.isweet;
      for (int i = 1; i <= 2 * np - 1; i += 2) {
        int k1 = model.nranno(i, q), k2 = model.nranno(i + 1, q);
        int na = rr_multi ? model.ksfit(k1, q) : kxfit(k1);
        int nb = rr_multi ? model.ksfit(k2, q) : kxfit(k2);
        std::int32_t b = rn_start(k1) + (na + nb) * (d.iraand(i, r) - 1);
        for (int j = 1; j <= na; ++j) put(b + j);
        for (int j = 1; j <= nb; ++j) put(b + na + j);
      }
      for (int i = 2 * np + 1; i <= numbers.nrand(q); ++i) {
        int k = model.nranno(i, q);
        int n = numbers.nq >= 2 && options.randreg ? model.ksfit(k, q) : kxfit(k);
        for (int j = 1; j <= n; ++j) put(rn_start(k) + (d.iraand(i, r) - 1) * n + j);
      }
    } else {
      for (int i = 1; i <= numbers.nrand(q); ++i) {
        // a position without a data column (genetic groups) keeps its rows
        // at -9: its equations reach the subject through the reader
        bool none = mudmap.rn_dcolno(i, q) < 0;
        if (none) {
          int n = !options.randreg && !prince ? 1 : get_kxx(model.nranno(i, q), i, q, kxfit);
          for (int j = 0; j < n; ++j) put(0);
          continue;
        }
        random_entries(prince, r, q, i, kxfit, rn_start, ent);
        for (std::int32_t e : ent) put(e);
      }
    }
  }
  maxnr = std::max(maxnr, d.nr);
  combination_no(d.icombi, numbers.nq, mark, whole);

  // compute: equations become positions in the subject's list
  for (std::int64_t t = 0; t < rows * kkk; ++t) new_code(cols[t], d.nr);
  if (geneticgroups.gengroups) {
    auto& gg = geneticgroups;
    for (int g = 1; g <= gg.nggroups; ++g) d.genprops(g) = gg.gprops_all(g, gg.gganim);
  }

  // write
  write_recdata(iun1, iun2, kkk, first);
  ++numbers.nsubject;
  numbers.mobs_recoded = std::max(numbers.mobs_recoded, d.nobs);
}

}  // namespace

void recode(bool prince, int kkk, const Arr1<std::int32_t>& mark, const Arr1<int>& kxfit,
            const Arr2<std::int32_t>& ifix, int iun1, int iun2, std::int32_t& maxnr,
            const Arr2<std::int32_t>& fx_start, const Arr1<std::int32_t>& rn_start,
            const Arr1<std::int32_t>* neq_mean, void (*written)()) {
  // compute: a long subject whose residual matrix is diagonal as subjects
  // of one record each (what every pass takes from it is a sum over its
  // records), so that its passes and matrices grow with its records, not
  // with their pairs; and so one whose combination has no room, which
  // then needs only the combination of one record
  auto& d = datavecs;
  const bool apart_ok = records_apart_ok(kkk, mark);
  if (apart_ok && (kkk > kWholeRecords || !combination_room(numbers.nq, mark))) {
    const int nobs = d.nobs;
    Arr1<std::int32_t> one("one", mark.lo(), mark.hi(), 0);
    for (int r = 1; r <= kkk; ++r) {
      one.fill(0);
      one(d.ynq(r)) = 1;
      d.nobs = 1;
      d.nbefore = r - 1;
      recode_records(prince, r, 1, one, kxfit, ifix, iun1, iun2, maxnr, fx_start, rn_start, neq_mean, false);
      if (written) written();
    }
    d.nobs = nobs;
    d.nbefore = 0;
    return;
  }
  d.nbefore = 0;
  recode_records(prince, 1, kkk, mark, kxfit, ifix, iun1, iun2, maxnr, fx_start, rn_start, neq_mean, apart_ok);
  if (written) written();
}

// ---- the recoding pass -------------------------------------------------------------------------

namespace {

// Working data of one recoding pass.
struct Recoding {
  SubjectGather g;
  bool prince = false;
  std::int32_t jvec_len = 0;
};

int get_nn(int ii, int k, int iq) {
  if (socialeffects.social.allocated() && socialeffects.social(k, iq))
    return (socialeffects.mxmates - 1) * model.ksfit(ii, iq);
  if (numbers.nq > 1 && options.randreg && !options.principal) return model.ksfit(ii, iq);
  if (options.randreg || options.principal) return model.krfit(ii);
  return 1;
}

// Equations per record of each trait: fixed effects, mean and the
// entries of each random effect.
void set_neff() {
  int nq = numbers.nq;
  for (int iq = 1; iq <= nq; ++iq) {
    numbers.neff(iq) = numbers.nfxx(iq);
    for (int i = 1; i <= numbers.krand; ++i) {
      if (model.kranno(i, iq) > 0) {
        int k = model.kranno(i, iq);
        numbers.neff(iq) += get_nn(model.nranno(k, iq), k, iq);
      }
      if (options.sigam && model.kranno2.allocated() && model.kranno2(i, iq) > 0) {
        int k = model.kranno2(i, iq);
        int nn = get_nn(model.nranno2(k, iq), k, iq);
        if (nq > 1 && options.randreg && !options.principal) {
          zlm_stop("sigam with mrr");
        } else if (!options.randreg && options.principal) {
          io::screen(fmt::free("recode: sigam with principal"));
          if (!options.daredevil) zlm_notyet();
        } else if (options.randreg && options.principal) {
          io::screen(fmt::free("sigam with randreg & principal "));
          if (!options.daredevil) zlm_notyet();
        }
        numbers.neff(iq) += nn;
      }
    }
  }
}

// The row of trait q in the covariance matrix of the random effect at
// position i (its place among the effect's traits, as kqrun lists them),
// where the model description has not set it.  kqrun lists one row per
// trait: a pair's second effect follows the nnq traits of the first, not
// add_sigam rows on (in random regression add_sigam counts coefficients).
void fill_iqrun() {
  for (int q = 1; q <= numbers.nq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      if (model.iqrun(q, i) != 0) continue;
      bool second = options.sigam && model.mark_sigam.allocated() && model.mark_sigam(i, q) == 2;
      int k = second ? model.nranno2(i, q) : model.nranno(i, q);
      if (k < 1 || !model.kqrun.allocated()) continue;
      int before = second ? model.nnq(k) : 0;
      int count = second ? model.nnq2(k) : model.nnq(k);
      for (int r = 1; r <= count; ++r)
        if (model.kqrun(before + r, k) == q) {
          model.iqrun(q, i) = r;
          break;
        }
    }
}

// Pairs of the subject's records taken at the same time, into
// combinations.same_time.
void tselect_pairs(Recoding& w) {
  Arr2<std::int32_t>& jjtime = w.g.jjtime;
  for (int r = 1; r <= w.g.kk; ++r)
    for (int s = r + 1; s <= w.g.kk; ++s)
      if (jjtime(r, 1) == jjtime(s, 1)) {
        int a = jjtime(r, 2), b = jjtime(s, 2);
        combinations.same_time(std::min(a, b), std::max(a, b)) += 1;  // counted by trait pair, whatever the record order
      }
  jjtime.fill(-1);
}

void write_line(int iun, const std::string& s) {
  if (iun == io::kScreen) io::screen(s);
  else io::write_line(iun, s);
}

// What unequal numbers of records of two traits mean under the RPTCOV
// code in force, after the animals that have them.
std::vector<std::string> unequal_meaning(const std::string& code) {
  if (code == "ALIGNED")
    return {"   ... RPTCOV ALIGNED pairs the k-th record of one trait with the k-th record of the other:",
            "       the records beyond the smaller number have no residual covariance with the other trait"};
  if (code == "TSELECT")
    return {"   ... RPTCOV TSELECT pairs records of two traits taken at the same time: a record without",
            "       a record of the other trait at its time has no residual covariance with that trait",
            "       (\"" + fmt::trimmed(filenames.repeatcounts) + "\" gives the pairs of each two traits)"};
  if (code == "ZEROALL")
    return {"   ... RPTCOV ZEROALL gives records of different traits no residual covariance, whatever",
            "       their numbers"};
  return {"   ... RPTCOV INDESCR gives every record of one trait the residual covariance with every",
          "       record of the other, whatever their numbers"};
}

// warn_combis: the animals whose records of two traits differ in number,
// one line for each pattern of record counts (combination) naming the
// first animal of the data with it (from the first data pass), at most
// kShown patterns, then what the numbers mean under the RPTCOV code; to
// the screen or the log.  lpause: anything was written.
void warn_combis(int iun, bool& lpause) {
  // set up: the patterns with an animal of each
  constexpr int kShown = 10;
  lpause = false;
  auto& c = combinations;
  const int nq = numbers.nq;
  std::map<std::vector<int>, std::int64_t> first;
  for (const RepeatPattern& p : residualvars.rpt_patterns) first.emplace(p.counts, p.code);

  // compute: the combinations with unequal numbers of two traits
  std::vector<int> unequal;
  std::int64_t animals = 0;
  for (int i = 1; i <= c.ncombi; ++i) {
    bool differ = false;
    for (int iq = 1; iq < nq && !differ; ++iq)
      for (int jq = iq + 1; jq <= nq && !differ; ++jq) {
        const int a = c.nqcombi(iq, i), b = c.nqcombi(jq, i);
        differ = a > 0 && b > 0 && a != b;
      }
    if (!differ) continue;
    unequal.push_back(i);
    animals += c.nncombi(i);
  }
  if (unequal.empty()) return;

  // write
  lpause = true;
  write_line(iun, fmt::free("WARNING: " + std::to_string(animals) +
                            (animals == 1 ? " animal has" : " animals have") +
                            " unequal numbers of repeated records of two traits"));
  for (std::size_t k = 0; k < unequal.size() && k < kShown; ++k) {
    const int i = unequal[k];
    std::vector<int> counts;
    std::string has;
    for (int q = 1; q <= nq; ++q) {
      const int n = c.nqcombi(q, i);
      counts.push_back(n);
      if (n < 1) continue;
      if (!has.empty()) has += ", ";
      has += std::to_string(n) + (n == 1 ? " record" : " records") + " of trait " + std::to_string(q);
    }
    const auto at = first.find(counts);
    const std::string who = at != first.end() ? "   Animal " + std::to_string(at->second) + " has " : "   Animals with ";
    const std::string alike = at != first.end()
                                  ? (c.nncombi(i) == 1 ? "" : " (" + std::to_string(c.nncombi(i)) + " animals alike)")
                                  : " (" + std::to_string(c.nncombi(i)) + ")";
    write_line(iun, fmt::free(who + has + alike));
  }
  if (unequal.size() > kShown)
    write_line(iun, fmt::free("   ... and " + std::to_string(unequal.size() - kShown) + " more patterns of numbers"));
  for (const std::string& l : unequal_meaning(fmt::trimmed(residualvars.repeat_resids))) write_line(iun, fmt::free(l));
}

void check_rep_combis() {
  if (!residualvars.repeat_set) return;
  bool pause = false;
  warn_combis(io::kScreen, pause);
  if (pause) {
    open_zlmlog(-io::kLog);
    warn_combis(io::kLog, pause);
    io::close_unit(io::kLog);
    zlm_pause();
  }
  io::screen(fmt::free("Option set: residual covariances among repeated records for",
                       " different traits: \"" + std::string(fmt::trim(residualvars.repeat_resids)) + "\""));
  if (!options.carry_tvar) return;
  io::open_unit(io::kRepeatCounts, std::string(fmt::trim(filenames.repeatcounts)), io::Mode::Append);
  io::write_line(io::kRepeatCounts, "");
  io::write_line(io::kRepeatCounts, "No. of pairs of records taken at the same time");
  int nq = numbers.nq;
  for (int iq = 1; iq < nq; ++iq)
    for (int jq = iq + 1; jq <= nq; ++jq)
      io::write_line(io::kRepeatCounts, "Trait" + fmt::I(iq, 3) + "  Trait" + fmt::I(jq, 3) + "  No. pairs =" + fmt::I(combinations.same_time(iq, jq), 12));
  io::close_unit(io::kRepeatCounts);
}

// data_recode.get_cbar_nested: records and mean of every nested covariable
// per level of its nesting effect.
void get_cbar_nested(DataPass& pass, bool all_traits) {
  auto& cm = covmeans;
  int nq = numbers.nq, mcov = std::max(numbers.mcov, 1);
  std::int64_t mm = 0;
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      if (!mudmap.cv_nested(i, q)) continue;
      int ll = mudmap.cv_nesteffno(i, q);
      if (ll > 0) mm = std::max<std::int64_t>(mm, levels.fx_nlev(ll, q));
      if (ll < 0) mm = std::max<std::int64_t>(mm, levels.ex_nlev(-ll, q));
    }
  cm.nest_lev = mm;
  std::size_t n = static_cast<std::size_t>(mm * mcov * nq);
  cm.cnest_nrec.assign(n, 0);
  cm.cnest_xbar.assign(n, 0.0);
  Arr2<int> ign("ign", 1, mcov, 1, nq, 0);
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) ign(i, q) = zero_cov(model.covzer(i, q)) == ZeroCov::Ign;
  DataRecord rec;
  while (pass.next(rec)) {
    int q = all_traits ? 1 : rec.trait;
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      if (!mudmap.cv_nested(i, q)) continue;
      double x = rec(mudmap.cv_dcolno(i, q));
      if (x == 0.0 && ign(i, q)) continue;
      int ii = 0, ll = 0;
      std::int32_t jj = 0;
      get_nest_codes(rec, i, q, ii, ll, jj);
      if (jj < 1) continue;
      cm.cnest_xbar[cm.at(jj, i, q, mcov)] += x;
      cm.cnest_nrec[cm.at(jj, i, q, mcov)] += 1;
    }
  }
  pass.rewind();
  for (std::size_t k = 0; k < n; ++k)
    if (cm.cnest_nrec[k] > 0) cm.cnest_xbar[k] /= static_cast<double>(cm.cnest_nrec[k]);
}

}  // namespace

void alloc_subject_residual(int mobs) {
  // the largest subject decides, and a failure names it
  auto& dv = ddvecs;
  if (dv.zig.allocated()) return;
  if (!dv.zig.try_alloc("zig", 1, mobs, 1, mobs, 0.0) || !dv.llzig.try_alloc("llzig", 1, mobs, 1, mobs, 0)) {
    dv.zig.dealloc();
    residual_room_stop("The residual matrix of one animal's records (ZIG, LLZIG)", 12.0 * mobs * mobs);
  }
}

void data_recode() {
  // set up
  if (options.details) io::screen(fmt::free("Start DATA_RECODE"));
  auto& d = datavecs;
  int nq = numbers.nq;
  int mobs = std::max(numbers.mobs, 1);
  int mfix = std::max(numbers.mfix, 1);
  DataPass pass;
  Recoding w;
  GatherForm& form = w.g.form;
  form.all_traits = one_line_records();
  form.genetic_groups = true;
  form.snp_first = options.snipit;
  form.social = options.socialint;
  form.time_var = options.carry_tvar;
  std::int64_t bound = static_cast<std::int64_t>(std::max(mobs + 33, 100)) * (numbers.mrand + numbers.mfix) * nq;
  numbers.maxnr = static_cast<std::int32_t>(std::min<std::int64_t>(bound, 2147483647));
  socialeffects.social.alloc("social", 1, std::max(numbers.mrand, 1), 1, nq, 0);
  if (options.socialint) collect_socgroups(pass);
  w.jvec_len = std::max(numbers.maxnr, 1);

  // set up: equations per record and the covariable bases
  fill_iqrun();
  set_neff();
  numbers.mreg = 0;
  for (int q = 1; q <= nq; ++q) numbers.mreg = std::max(numbers.mreg, std::abs(numbers.nfr(q)));
  w.prince = options.principal || options.randreg;
  bool leg = false, bsp = false, usr = false;
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      const std::string& t = mudmap.cv_type(i, q);
      leg = leg || t == "LEG";
      bsp = bsp || t == "BSP";
      usr = usr || t == "USR";
    }
  d.cv_pol.alloc("cv_pol", 1, std::max(numbers.mcov, 1), 1, nq, 0);
  for (int q = 1; q <= nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) d.cv_pol(i, q) = mudmap.cv_type(i, q) == "POL";
  w.g.rn_opt = firstpass::random_options();
  form.sirdam = weightedanal.weigh_type == "sirdam";
  if (leg) setup_legendre(numbers.mreg + 1);
  if (bsp) setup_bsplines();
  if (usr) setup_usrfuncs(numbers.mreg);
  dpositions();

  // set up: the per-subject arrays, once for the whole pass
  d.yvec.alloc("yvec", 1, mobs, 0.0);
  d.ynq.alloc("ynq", 1, mobs, 0);
  d.jvec.alloc("jvec", 1, w.jvec_len, 0);
  d.ieqnr.alloc("ieqnr", 1, numbers.meff, 1, mobs, -9);
  d.xcov.alloc("xcov", 1, numbers.mreg, 1, mobs, 0.0);
  d.icov.alloc("icov", 1, numbers.mreg, 1, mobs, 0);
  d.iraand.alloc("iraand", 1, std::max(numbers.mrand, 0), 1, mobs, 0);
  if (geneticgroups.gengroups) d.genprops.alloc("genprops", 1, geneticgroups.nggroups, 0.0);
  if (options.randreg) d.imeta.alloc("imeta", 1, numbers.mmeta, 1, mobs, 0);
  auto& wa = weightedanal;
  if (options.weighted && !wa.weight.allocated()) wa.weight.alloc("weight", 1, mobs, 0.0);
  if (options.weighted && wa.weigh_type == "sirdam" && !wa.weight2.allocated()) wa.weight2.alloc("weight2", 1, mobs, 0.0);
  if (options.carry_tvar && !residualvars.iitime.allocated()) residualvars.iitime.alloc("iitime", 1, mobs, 0);
  w.g.mark.alloc("mark", 1, nq, 0);
  w.g.ifix.alloc("ifix", 1, mfix, 1, mobs, 0);
  if (options.carry_tvar) {
    w.g.jjtime.alloc("jjtime", 1, mobs, 1, 2, -1);
    combinations.same_time.alloc("sametime", 1, nq, 1, nq, 0);
  }

  // set up: the combination tables
  auto& c = combinations;
  // the combinations of subjects written whole only to be faster (at
  // most kWholeRecords records of one trait) have room of their own
  c.mxcombi = residual_identity() ? 1 : 999;
  c.mxwhole = residual_identity() ? 0 : (kWholeRecords - 1) * nq;
  const int room = c.mxcombi + c.mxwhole;
  c.xcombi.alloc("xcombi", 1, room);
  c.nqcombi.alloc("nqcombi", 1, nq, 1, room, 0);
  c.nncombi.alloc("nncombi", 1, room, 0);
  c.whole_only.alloc("whole_only", 1, room, 0);
  c.nwhole = 0;
  c.pairs.alloc("pairs", 1, nq, 1, nq, 0);
  c.index.clear();
  c.ncombi = 0;
  numbers.maxnr = 0;
  numbers.nsubject = 0;
  numbers.mobs_recoded = 0;
  if (options.nestedcov) get_cbar_nested(pass, form.all_traits);
  size_reached_rows();
  open_recwrite(io::kRecRecords, std::string(fmt::trim(filenames.recdatfil1)));
  open_recwrite(io::kRecEquations, std::string(fmt::trim(filenames.recdatfil2)));

  // compute: gather consecutive records of one subject, recode each
  std::int64_t subjects = 0;
  gather_subjects(pass, w.g, [&] {
    recode(w.prince, w.g.kk, w.g.mark, model.krfit, w.g.ifix, io::kRecRecords, io::kRecEquations, numbers.maxnr, mudmap.fx_start,
           mudmap.rn_start, nullptr, mark_reached_rows);
    if (options.carry_tvar) tselect_pairs(w);
    ++subjects;
  });
  alloc_subject_residual(std::max(numbers.mobs_recoded, 1));

  // write
  io::screen(fmt::free("No. of \"subjects\" in data", subjects));
  io::screen(fmt::free(" maxnr =", numbers.maxnr, "  ncombi =", c.ncombi));
  numbers.maxnrgg = geneticgroups.nggroups + numbers.maxnr;
  if (nq > 1) check_rep_combis();
  close_recwrite(io::kRecRecords);
  close_recwrite(io::kRecEquations);
  pass.close();
  deall_recdata();
  if (options.details) io::screen(fmt::free("End of routine \"data_recode\" "));
}

void dpositions() {
  // set up
  const int nq = numbers.nq, mobs = std::max(numbers.mobs, 1);
  auto& dv = ddvecs;
  const bool gg = geneticgroups.gengroups;
  numbers.meff = 0;
  for (int q = 1; q <= nq; ++q) numbers.meff = std::max(numbers.meff, numbers.neff(q));
  const int mm = numbers.meff + (gg ? geneticgroups.nggroups : 0);

  // set up: the per-record work arrays, once
  try {
    if (!dv.dd.allocated()) {
      dv.dd.alloc("dd", 1, std::max(mm, 1), 1, mobs, 0.0);
      dv.d1vec.alloc("d1vec", 1, std::max(mm, 1), 1, mobs, 0.0);
      dv.lldd.alloc("lldd", 1, std::max(mm, 1), 1, mobs, 0);
      dv.l1dd.alloc("l1dd", 1, std::max(mm, 1), 1, mobs, 0);
    }
  } catch (const Stop&) {
    zlm_stop("alloc dd");
  }
  if (numbers.mobs_recoded > 0) alloc_subject_residual(numbers.mobs_recoded);
  if (options.randreg) {
    try {
      if (!dv.rdrr.allocated()) dv.rdrr.alloc("rdrr", 1, mobs, 1, mobs, 0.0);
    } catch (const Stop&) {
      zlm_stop("alloc rdrr");
    }
    dv.l1dd.fill(0);
  }
  if (numbers.mrand <= 0) return;

  // compute: positions before each random effect's block
  const int rows = numbers.mrand + (gg ? 1 : 0);
  try {
    if (!dv.kkst.allocated()) dv.kkst.alloc("kkst", 1, rows, 1, nq, 0);
  } catch (const Stop&) {
    zlm_stop("alloc kkst");
  }
  dv.kkst.fill(0);
  for (int q = 1; q <= nq; ++q) dv.kkst(1, q) = numbers.nfxx(q);
  for (int q = 1; q <= nq; ++q) {
    const int last = gg ? numbers.nrand(q) : numbers.nrand(q) - 1;
    for (int i = 1; i <= last; ++i) {
      int jrand = model.nranno(i, q), size = 1;
      if (options.principal && options.sigam && options.randreg) {
        if (jrand == 0) jrand = model.nranno2(i, q);
        size = model.krfit(jrand);
      } else if (options.principal) {
        if (jrand <= 0) {
          if (!options.daredevil) zlm_notyet();
          jrand = model.nranno2(i, q);
        }
        size = model.krfit(jrand);
      } else if (options.randreg) {
        const int kk = (jrand == 0 && options.sigam) ? model.kzfit(i, q) : model.ksfit(jrand, q);
        size = socialeffects.social.allocated() && socialeffects.social(i, q) ? (socialeffects.mxmates - 1) * kk : kk;
      }
      dv.kkst(i + 1, q) = dv.kkst(i, q) + size;
    }
    // write
    std::string line = fmt::free(q, "kkst");
    for (int i = 1; i <= rows; ++i) line += " " + fmt::free_item(static_cast<std::int64_t>(dv.kkst(i, q)));
    io::screen(line);
  }
}

}  // namespace zl

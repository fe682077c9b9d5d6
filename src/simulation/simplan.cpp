// The planning of the data simulation run, before any replicate: what
// --simul refuses, the shared arrays, the point drawn from with -c, the
// survey of the data for the refusals that turn on its records, the
// coding pass into "recoded5.bin" and its reader, and the residual
// covariances.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "covariance/cholesky.h"
#include "covariance/recordmatrices.h"
#include "covariance/residualvars.h"
#include "covariance/startcheck.h"
#include "covariance/startrank.h"
#include "covariance/variances.h"
#include "data/datapass.h"
#include "data/datareader.h"
#include "data/firstpass.h"
#include "dense/xjroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/units.h"
#include "mmm/rrchain.h"
#include "recode/codes.h"
#include "recode/gathering.h"
#include "recode/legendre.h"
#include "recode/socialgroups.h"
#include "recode/splines.h"
#include "recode/usrfuncs.h"
#include "simulation/randnos.h"
#include "simulation/simrun.h"
#include "simulation/simulation.h"
#include "state/combinations.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/pedigreelist.h"
#include "state/residualvars_record.h"
#include "state/runresults.h"
#include "state/simulation_record.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl::simulate_data_detail {

namespace {

// ---- set-up -------------------------------------------------------------------------------

// The row of trait q in the covariance matrix of the effect at position i:
// its place among the effect's traits, after the first effect's rows for
// the second effect of a pair (as the recoding places it).
int trait_row(int i, int q, int k, bool second) {
  if (!options.randreg && model.iqrun(q, i) != 0) return model.iqrun(q, i) + (second ? model.add_sigam(i, q) : 0);
  const int before = second ? model.nnq(k) : 0;
  const int count = second ? model.nnq2(k) : model.nnq(k);
  for (int r = 1; r <= count; ++r)
    if (model.kqrun(before + r, k) == q) return r + (second ? model.add_sigam(i, q) : 0);
  return 1;
}

// stop_weightless: the record found by the survey, whose weight leaves it
// no residual variance (f the factor of its residual variance), stops the
// run, naming it.
void stop_weightless(const SimRun::Weightless& r) {
  const auto& wa = weightedanal;
  const bool mace = wa.weigh_type == "macewt";
  const int q = r.q;
  const std::string given =
      runresults.start_from_best ? "\"" + fmt::trimmed(filenames.bestfile) + "\" (-c)" : std::string("the VARIANCE block");
  errl_set(1, fmt::free("***** ERROR : the weights of a record leave it no positive residual variance - cannot simulate it"));
  errl_set(2, fmt::free("      Data file \"" + fmt::trimmed(filenames.datfile) + "\", line " + std::to_string(r.line) +
                        ": a record of trait " + std::to_string(q) + " (\"" + fmt::trimmed(model.trait(q)) +
                        "\"), WEIGHT " + fmt::trimmed(wa.weightname) + (mace ? " MACE" : " SD-M")));
  if (mace) {
    errl_set(3, fmt::free("      ... its residual variance is that of " + given + " times the trait's variance in \"" +
                          fmt::trimmed(model.krandom(wa.imace)) + "\" over the weight: that variance is " +
                          fmt::free_item(matrix_element(wa.imace, q, q))));
  } else {
    errl_set(3, fmt::free("      ... its residual variance is that of " + given + " times 1 - (weighted sire and dam"
                          " variances) / (their sum with the residual variance): " + fmt::free_item(r.f)));
  }
  write_errlines(1, 3, true);
}

// ---- coding pass -----------------------------------------------------------------------------

// count_record: the record rec added to the open subject s: its count of
// records and observations, its records per trait, the trait of each
// observation and, with time codes, the record's time.
void count_record(const SimRun& w, const DataRecord& rec, CodedSubject& s) {
  const int iq = rec.trait;
  ++s.kk;
  if (options.equal_model) {
    s.nobs += w.nq;
    for (auto& m : s.mark) ++m;
    for (int q = 1; q <= w.nq; ++q) s.ynq.push_back(q);
  } else {
    ++s.nobs;
    ++s.mark[static_cast<std::size_t>(iq - 1)];
    s.ynq.push_back(iq);
  }
  if (w.tvar) s.iitime.push_back(code_of(rec(mudmap.peq_dcolno(iq))));
}

// meta_level: the level of control variable i of record rec.
I32 meta_level(const DataRecord& rec, int i) {
  const int iq = rec.trait;
  const I32 code = code_of(rec(mudmap.mm_dcolno(i, iq)));
  const I32 lev = zl::control_level(code, i);
  if (lev == 0) not_found(code, i, iq, 4, levels.mm_nlev(i, 1));
  return lev;
}

// gather_sim.record: the levels of one usable record, appended to the subject.
void code_record(SimRun& w, const Arr2<CovOption>& rn_opt, const DataRecord& rec, CodedSubject& s) {
  const int iq = rec.trait;
  count_record(w, rec, s);
  const int kk = s.kk;

  // random effects: animals by their running number in the pruned pedigree
  s.iraand.resize(static_cast<std::size_t>(w.mrand) * kk, 0);
  for (int i = 1; i <= numbers.nrand(iq); ++i) {
    const EffectAt& e = w.at(i, iq);
    if (!e.has_col || e.k < 1 || e.in_residual) continue;
    const I32 code = code_of(rec(mudmap.rn_dcolno(i, iq)));
    const std::int64_t nlev = levels.rn_nlev(e.k, 1);
    const I32 lev = pedigree_based(rn_opt(i, iq))
                        ? find_code(code, nlev, pedigreelist.idwec.ptr(1, pedigreelist.iranno(e.k)))
                        : find_code(code, nlev, levels.rn_codes(e.k, 1));
    if (lev == 0) not_found(code, i, iq, 1, nlev);
    s.iraand[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(w.mrand) * (kk - 1)] = lev;
  }

  // fixed effects, an interaction A*B under its composite code
  s.ifiix.resize(static_cast<std::size_t>(w.mfix) * kk, 0);
  for (int i = 1; i <= numbers.nfix(iq); ++i) {
    const int ca = mudmap.fx_dcolno(i, iq);
    const I32 code = mudmap.fx_interact(i, iq) ? code_of(rec(ca) * datafile.mlevels(ca, iq) + rec(mudmap.fx_dcolno2(i, iq)))
                                               : code_of(rec(ca));
    const int nlev = levels.fx_nlev(i, iq);
    const I32 lev = find_code(code, nlev, levels.fx_codes(i, iq));
    if (lev == 0) not_found(code, i, iq, 2, nlev);
    s.ifiix[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(w.mfix) * (kk - 1)] = lev;
  }

  // covariables (checked and evaluated; the simulation writes none)
  if (numbers.mcov > 0 && kk <= w.mobs) accum_covarvec(iq, kk, rec);

  // control variables, social group
  if (w.rreg) {
    const std::size_t mm = static_cast<std::size_t>(std::max(w.mmeta, 1));
    s.imeta.resize(mm * kk, 0);
    for (int i = 1; i <= numbers.nmeta(iq); ++i) s.imeta[static_cast<std::size_t>(i - 1) + mm * (kk - 1)] = meta_level(rec, i);
  }
  if (w.social) {
    const int l = socialeffects.lsocial(iq);
    I32 g = 0;
    if (l > 0) {
      g = s.ifiix[static_cast<std::size_t>(l - 1) + static_cast<std::size_t>(w.mfix) * (kk - 1)];
    } else {
      g = find_code(code_of(rec(mudmap.ex_dcolno(-l, iq))), levels.ex_nlev(-l, iq), levels.ex_codes(-l, iq));
    }
    s.igroup.push_back(g);
  }
}

// share_residuals: the pairs of traits whose residual covariance some pair
// of records of subject s takes, into w.shared, by the pairs the analysis
// counts to hold the others at zero: none under RPTCOV ZEROALL, records
// taken at one time under TSELECT, and otherwise every pair of traits the
// subject has records of.  last: the record counts of a subject whose
// pairs are marked already (most subjects repeat a few patterns).
void share_residuals(SimRun& w, const CodedSubject& s, std::vector<I32>& last) {
  using residual_detail::Repeats;
  const Repeats opt = residual_detail::repeat_option(residualvars.repeat_resids);
  if (opt == Repeats::Zeroall) return;
  auto share = [&w](int i, int j) {
    if (i > j) std::swap(i, j);
    if (i < j) w.shared[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * w.nq] = 1;
  };
  if (opt == Repeats::Tselect && s.iitime.size() == static_cast<std::size_t>(s.kk)) {
    for (std::size_t r = 0; r < s.iitime.size(); ++r)
      for (std::size_t r2 = r + 1; r2 < s.iitime.size(); ++r2)
        if (s.iitime[r] == s.iitime[r2]) share(s.ynq[r], s.ynq[r2]);
    return;
  }
  if (s.mark == last) return;
  last = s.mark;
  for (int i = 1; i < w.nq; ++i)
    for (int j = i + 1; j <= w.nq && s.mark[static_cast<std::size_t>(i - 1)] > 0; ++j)
      if (s.mark[static_cast<std::size_t>(j - 1)] > 0) share(i, j);
}

void write_subject(SimRun& w, const CodedSubject& s, io::BinWriter& out) {
  // record A, then B (random regression), C (social groups), D (time codes);
  // only the subject's own columns, the counts say how many
  out.i4(s.kk).i4(s.nobs).i4s(s.mark.data(), w.nq);
  out.i4s(s.iraand.data(), static_cast<std::int64_t>(w.mrand) * s.kk);
  out.i4s(s.ifiix.data(), static_cast<std::int64_t>(w.mfix) * s.kk);
  out.i4s(s.ynq.data(), s.nobs);
  bool ok = out.end_record();
  if (w.rreg) {
    out.i4s(s.imeta.data(), static_cast<std::int64_t>(std::max(w.mmeta, 1)) * s.kk);
    ok = out.end_record() && ok;
  }
  if (w.social) {
    out.i4s(s.igroup.data(), s.kk);
    ok = out.end_record() && ok;
  }
  if (w.tvar) {
    out.i4s(s.iitime.data(), s.kk);
    ok = out.end_record() && ok;
  }
  if (!ok) throw out.failure();
}

// each_subject: the usable records of the data file from its first, read
// once and grouped into subjects (a subject ends where the subject code
// changes, SubjectBreaks): add(rec, s) takes each record into the open
// subject s, done(s) each subject when it is complete, and returns
// whether the reading goes on.
template <class Add, class Done>
void each_subject(const SimRun& w, DataPass& pass, CodedSubject& s, Add add, Done done) {
  // set up
  pass.rewind();
  s.mark.assign(static_cast<std::size_t>(w.nq), 0);
  auto open_subject = [&s] {
    s.kk = s.nobs = 0;
    std::fill(s.mark.begin(), s.mark.end(), 0);
    s.iraand.clear();
    s.ifiix.clear();
    s.ynq.clear();
    s.imeta.clear();
    s.igroup.clear();
    s.iitime.clear();
  };

  // compute
  bool have = false;
  SubjectBreaks breaks;
  std::int64_t id = 0;
  DataRecord rec;
  while (pass.next(rec)) {
    if (breaks.starts(rec, id)) {
      if (have && !done(s)) return;
      open_subject();
      have = true;
    }
    add(rec, s);
  }
  if (have) done(s);
}

// one_level_pair: whether two records of subject s are of one trait at one
// level of the residual's control variable (whose residuals are one and
// the same without RRCRPT0).
bool one_level_pair(const SimRun& w, const CodedSubject& s) {
  for (int o = 1; o <= s.nobs; ++o)
    for (int o2 = o + 1; o2 <= s.nobs; ++o2)
      if (at_one_level(w, s, o, o2)) return true;
  return false;
}

}  // namespace

// ---- refusals --------------------------------------------------------------------------

[[noreturn]] void not_settled(const std::string& what) {
  errl_set(1, fmt::free("Simulation of data: " + what));
  errl_set(2, fmt::free("... this combination of features is not settled for \"--simul\""));
  write_errlines(1, 2, true);
  stopzelmor();
}


double draw_pivot_limit() { return 0.001 * numbers.zero; }

void setup(SimRun& w, DataPass& pass) {
  w.nq = numbers.nq;
  w.mrand = std::max(numbers.mrand, 1);
  w.mfix = std::max(numbers.mfix, 1);
  w.mmeta = numbers.mmeta;
  w.mobs = std::max(numbers.mobs, 1);
  w.krand = numbers.krand;
  w.mcol = pass.columns();
  w.rreg = options.randreg;
  w.social = options.socialint;
  w.tvar = options.carry_tvar;
  w.userfmt = options.simulform && !w.rreg && !w.social && !simulation.simfmt_layout.empty();
  w.zz = draw_pivot_limit();
  numbers.mfit = 0;
  for (int k = 0; k <= w.krand; ++k) numbers.mfit = std::max(numbers.mfit, model.kkfit(k));
  w.mfit = std::max(numbers.mfit, 1);

  // the effect of every position, decoded once
  w.eff.assign(static_cast<std::size_t>(w.mrand) * w.nq, EffectAt{});
  for (int q = 1; q <= w.nq; ++q)
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      EffectAt& e = w.eff[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(w.mrand) * (q - 1)];
      int k = model.nranno(i, q);
      bool second = false;
      if (k == 0 && options.sigam && model.nranno2.allocated()) {
        k = model.nranno2(i, q);
        second = true;
      }
      e.k = k;
      e.has_col = mudmap.rn_dcolno(i, q) >= 1;
      e.in_residual = residualvars.peq_model && k == residualvars.krndpeq;
      if (k >= 1 && !w.rreg) e.row = trait_row(i, q, k, second);
    }
  if (w.rreg) w.lay = rr_layout(false);

  // arrays shared by the steps
  w.dvec.assign(static_cast<std::size_t>(w.mcol), 0.0);
  w.simval.assign(static_cast<std::size_t>(w.mrand) + 1, 0.0);
  w.simcov.assign(T(w.mfit) * (w.krand + 1), 0.0);
  w.simtot.assign(w.simcov.size(), 0.0);
  w.sscove.assign(static_cast<std::size_t>(w.mobs) * w.mobs, 0.0);
  w.nncove.assign(w.sscove.size(), 0);
  w.sigres.assign(T(w.mobs), 0.0);
  w.ysim.assign(static_cast<std::size_t>(w.mobs), 0.0);
  w.rrvec.assign(static_cast<std::size_t>(w.krand) + 1, {});
  w.shared.assign(static_cast<std::size_t>(w.nq) * w.nq, 0);

  // covariable bases, evaluated by the coding pass as by the recoding
  numbers.mreg = 0;
  bool leg = false, bsp = false, usr = false;
  for (int q = 1; q <= w.nq; ++q) {
    numbers.mreg = std::max(numbers.mreg, std::abs(numbers.nfr(q)));
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      const std::string& t = mudmap.cv_type(i, q);
      leg = leg || t == "LEG";
      bsp = bsp || t == "BSP";
      usr = usr || t == "USR";
    }
  }
  if (numbers.mcov > 0) {
    mudmap.cv_start.alloc("sim cv", 1, numbers.mcov, 1, w.nq, 0);
    datavecs.xcov.alloc("all xcovsim", 1, std::max(numbers.mreg, 1), 1, w.mobs, 0.0);
    datavecs.icov.alloc("all xcovsim", 1, std::max(numbers.mreg, 1), 1, w.mobs, 0);
  }
  if (leg) setup_legendre(numbers.mreg + 1);
  if (bsp) setup_bsplines();
  if (usr) setup_usrfuncs(numbers.mreg);
  if (w.tvar && !residualvars.iitime.allocated()) residualvars.iitime.alloc("all iitime", 1, w.mobs, -1);
}

void survey_subjects(SimRun& w, DataPass& pass) {
  // check inputs: the data are read here only where a refusal turns on
  // their records
  using residual_detail::Repeats;
  const bool several = numbers.mobs >= 2;
  const bool pairs = w.nq >= 2 && !w.rreg && several &&
                     residual_detail::repeat_option(residualvars.repeat_resids) != Repeats::Zeroall;
  const bool one_level = w.rreg && !residualvars.repeat_rr0 && several;
  // (the factor of the residual variance is 1 under DESIGN and a plain
  // WEIGHT, and under RESI the weight, which the first data pass holds
  // within its range: only MACE and SD-M can leave a record none)
  const std::string& kind = weightedanal.weigh_type;
  const bool weights = weightedanal.useweights && (kind == "macewt" || kind == "sirdam");
  if (!pairs && !one_level && !weights) return;

  // compute
  const int row = w.lay.ctrl0;
  const std::size_t mm = static_cast<std::size_t>(std::max(w.mmeta, 1));
  std::vector<I32> last;
  std::int64_t subj = 0;
  CodedSubject s;
  RecordWeight rw;
  auto add = [&](const DataRecord& rec, CodedSubject& s) {
    count_record(w, rec, s);
    if (one_level) {
      s.imeta.resize(mm * s.kk, 0);
      if (row >= 1 && row <= numbers.nmeta(rec.trait)) s.imeta[static_cast<std::size_t>(row - 1) + mm * (s.kk - 1)] = meta_level(rec, row);
    }
    double f = 1.0;
    if (weights && w.weightless.line == 0 && !record_weight(rec.trait, rec, rw, f)) w.weightless = {rec.trait, pass.line(), f};
  };
  auto all_shared = [&w] {
    for (int j = 2; j <= w.nq; ++j)
      for (int i = 1; i < j; ++i)
        if (!w.shared[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * w.nq]) return false;
    return true;
  };
  // the reading ends where nothing more is to be found: every pair of
  // traits shared (with two traits, at the first animal with both), the
  // stops found
  auto done = [&](CodedSubject& s) {
    ++subj;
    if (pairs) share_residuals(w, s, last);
    if (one_level && w.one_level_subject == 0 && one_level_pair(w, s)) {
      w.one_level_subject = subj;
      w.one_level = s;
    }
    return (pairs && !all_shared()) || (one_level && w.one_level_subject == 0) || (weights && w.weightless.line == 0);
  };
  each_subject(w, pass, s, add, done);
  // the next reader starts at the first record, wherever this one ended
  pass.rewind();
}

std::int64_t simdata_lines() {
  std::int64_t n = 0;
  for (int q = 1; q <= numbers.nq; ++q) {
    if (means.nrec.allocated()) n += means.nrec(q);
    if (means.nrecskip.allocated()) n += means.nrecskip(q);
  }
  return n;
}

void gather_sim(SimRun& w, DataPass& pass) {
  // set up
  if (options.socialint) {
    socialeffects.social.alloc("social", 1, w.mrand, 1, w.nq, 0);
    collect_socgroups(pass);
  }
  const Arr2<CovOption> rn_opt = firstpass::random_options();
  io::BinWriter out;
  const std::string name(fmt::strip(filenames.recdatfil5));
  if (!out.open(name)) throw out.failure();
  CodedSubject s;
  std::vector<I32> mark0;
  w.nsubject = 0;
  w.ncombi = 0;

  // compute: each subject coded and written as it completes
  auto add = [&](const DataRecord& rec, CodedSubject& s) { code_record(w, rn_opt, rec, s); };
  auto done = [&](CodedSubject& s) -> bool {
    ++w.nsubject;
    if (w.ncombi == 0) {
      w.ncombi = 1;
      mark0 = s.mark;
    } else if (s.mark != mark0) {
      ++w.ncombi;
    }
    write_subject(w, s, out);
    return true;
  };
  each_subject(w, pass, s, add, done);

  // write
  bool ok = out.checksum_record();
  ok = out.close() && ok;
  if (!ok) throw out.failure();
  numbers.nsubject = w.nsubject;
  combinations.ncombi = w.ncombi;
}

// ---- the reader of "recoded5.bin" ----------------------------------------------------------

CodedReader::CodedReader(const SimRun& w) : w_(w) {
  const std::string name(fmt::strip(filenames.recdatfil5));
  const std::int64_t size = io::file_size(name);
  if (!in_.open(name, size >= 0 && size <= (std::int64_t{1} << 30))) fail();
}

void CodedReader::next(CodedSubject& s) {
  take_record();
  s.kk = i4();
  s.nobs = i4();
  if (s.kk < 1 || s.kk > w_.mobs * w_.nq || s.nobs < 1) fail();
  i4s(s.mark, w_.nq);
  i4s(s.iraand, static_cast<std::size_t>(w_.mrand) * s.kk);
  i4s(s.ifiix, static_cast<std::size_t>(w_.mfix) * s.kk);
  i4s(s.ynq, static_cast<std::size_t>(s.nobs));
  done();
  if (w_.rreg) {
    take_record();
    i4s(s.imeta, static_cast<std::size_t>(std::max(w_.mmeta, 1)) * s.kk);
    done();
  }
  if (w_.social) {
    take_record();
    i4s(s.igroup, static_cast<std::size_t>(s.kk));
    done();
  }
  if (w_.tvar) {
    take_record();
    i4s(s.iitime, static_cast<std::size_t>(s.kk));
    done();
  }
}

void CodedReader::fail() {
  errl_set(1, fmt::free("***** ERROR reading file", "\"" + std::string(fmt::strip(filenames.recdatfil5)) + "\""));
  errl_set(2, fmt::free("... coded records out of step with the data file"));
  write_errlines(1, 2, true);
  stopzelmor();
}

// ---- residual covariances -------------------------------------------------------------------

void set_sigres_muv(SimRun& w) {
  const int m = model.kkfit(0);
  w.sige.assign(static_cast<std::size_t>(m) * m, 0.0);
  w.sigr.assign(w.sige.size(), 0.0);
  // a diagonal matrix (DIA) holds its variances only, one after the other
  const bool diag = model.diagonal(0) != 0;
  std::size_t ij = 0;
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= m; ++j) {
      if (diag && j != i) continue;
      const double v = model.cov(static_cast<std::int64_t>(++ij), 0);
      w.sige[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * m] = v;
      w.sige[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * m] = v;
    }
  if (w.nq >= 2 && m == w.nq)
    for (int j = 2; j <= m; ++j)
      for (int i = 1; i < j; ++i) {
        const std::size_t ij = static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * m;
        if (w.shared[ij]) continue;
        w.sige[ij] = 0.0;
        w.sige[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * m] = 0.0;
      }
  if (!residualvars.peq_model) return;
  // the PEQ matrix where the likelihood places it: traits without repeated
  // records take no PEQ variance
  const int kp = residualvars.krndpeq;
  const int kpeq = model.kkfit(kp);
  std::vector<double> ww(static_cast<std::size_t>(kpeq) * kpeq);
  for (int j = 1; j <= kpeq; ++j)
    for (int i = 1; i <= kpeq; ++i) ww[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * kpeq] = matrix_element(kp, i, j);
  residual_detail::place_peq(ww.data(), kpeq, w.sigr.data(), m);
}

void set_sigres_rreg() {
  const int m = model.kkfit(0);
  const std::int64_t t = static_cast<std::int64_t>(T(m));
  auto& rv = residualvars;
  rv.eevec.alloc("eevsim", 1, t, 1, model.rr_resteps, 0.0);
  // a diagonal matrix (DIA) holds its variances only, m per class
  const bool diag = model.diagonal(0) != 0;
  for (int s = 1; s <= model.rr_resteps; ++s) {
    const bool empty = residual_class_empty(s);
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j) {
        const std::int64_t ij = ihmssf(i, j, m);
        double v = 0.0;
        if (!diag) {
          v = model.cov((s - 1) * t + ij, 0);
        } else if (i == j) {
          v = model.cov(static_cast<std::int64_t>(s - 1) * m + i, 0);
        }
        if (i != j && !empty && residual_element_held(s, i, j)) v = 0.0;
        rv.eevec(ij, s) = v;
      }
  }
}

namespace {

// check_draw_matrix: stops the run when the half-stored matrix h (order
// kfit, mfit pivots) of covariance matrix k (0: the residual, of class
// cls when cls is above 0) is one the analysis refuses as a start or the
// draws cannot factor at the pivot limit zz.
void check_draw_matrix(const std::vector<double>& h, int kfit, int mfit, int k, int cls, double zz) {
  // set up: the name of the matrix, and its class
  const std::string name = fmt::trimmed(model.krandom(k));
  const std::string of_class =
      cls > 0 ? " (residual class " + std::to_string(cls) + " of " + std::to_string(model.rr_resteps) + ")" : "";

  // check: the analysis's verdict on it as a start
  std::vector<double> ww = h;
  std::vector<int> order(static_cast<std::size_t>(kfit));
  int logdiag = 0;
  CholSettings cs;
  cs.first = true;
  const CholReport rep = cholesky(ww.data(), numbers.small, kfit, mfit, -1, order.data(), logdiag, cs);
  for (const PivotNote& note : rep.notes) {
    if (note.action != PivotAction::Fatal) continue;
    int n = cholesky_lines(note, name, kfit, numbers.small);
    // the values judged are those drawn from: with -c the best point's
    errl_set(2, fmt::free("      Covariance matrix = \"" + name + "\" (" + given_block() + ")"));
    if (cls > 0) errl_set(++n, fmt::free("   ... the matrix of the residual" + of_class));
    errl_set(++n, fmt::free("Simulation of data: no data set can be drawn from this matrix - nothing is simulated"));
    write_errlines(1, n, true);
  }

  // check: a start of higher rank than a reduced-rank fit, which the draws'
  // factor of mfit columns would take to that rank without a word, stops
  // as every run at the starting values does (a point of "BestPoint", -c,
  // is one the program wrote at the rank of fit)
  if (k > 0 && !runresults.start_from_best) check_start_rank(k, h);

  // check: the draws' factor, whose pivots the analysis would have mended
  MvnFactor f;
  const PivotFault fault = mvn_factor(h.data(), zz, kfit, mfit, kfit, f);
  if (!fault.failed) return;
  int n = 0;
  errl_set(++n, fmt::free("***** ERROR : Simulation of data: the matrix of \"" + name + "\" (" + given_block() + ")" + of_class +
                          " is not positive definite"));
  errl_set(++n, fmt::free("      No. of effects    =", kfit));
  errl_set(++n, fmt::free("      Pivot no.         =", fault.step, fault.pivot, "row", fault.row));
  errl_set(++n, fmt::free("   ... the data are drawn through the factor of this matrix, whose pivots must be above " +
                          fmt::free_item(zz)));
  errl_set(++n, fmt::free("       (an analysis would raise such a pivot of a start to 0.01, but simulated data follow"));
  errl_set(++n, fmt::free("       the values given, not mended ones)"));
  errl_set(++n, fmt::free("   -> give a positive definite matrix: every variance positive and every correlation"));
  errl_set(++n, fmt::free(k > 0 ? "      strictly between -1 and 1 (or fit the effect at the rank of its matrix, PC)"
                                : "      strictly between -1 and 1"));
  write_errlines(1, n, true);
}

}  // namespace

void check_draw_matrices(const SimRun& w) {
  // compute: the residual, as the draws take it (its covariances that no
  // records share zero)
  const int m = model.kkfit(0);
  std::vector<double> h(T(m));
  if (!w.rreg) {
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j)
        h[static_cast<std::size_t>(ihmssf(i, j, m) - 1)] =
            w.sige[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * m];
    check_draw_matrix(h, m, m, 0, 0, w.zz);
  } else {
    for (int s = 1; s <= model.rr_resteps; ++s) {
      for (std::size_t ij = 0; ij < h.size(); ++ij) h[ij] = residualvars.eevec(static_cast<std::int64_t>(ij) + 1, s);
      check_draw_matrix(h, m, m, 0, model.rr_resteps > 1 ? s : 0, w.zz);
    }
  }

  // compute: the random effects of "BestPoint" (those of the VARIANCE
  // blocks passed in check_simulation)
  if (runresults.start_from_best) check_effect_draws(w.zz);
}

void check_effect_draws(double zz) {
  // compute: a PEQ matrix's covariances that no records share are held at
  // zero by the analysis
  for (int k = 1; k <= numbers.krand; ++k) {
    const int kfit = model.kkfit(k);
    std::vector<double> g = matrix_half(k);
    if (residualvars.peq_model && k == residualvars.krndpeq && peq_covariances_out())
      for (int i = 1; i <= kfit; ++i)
        for (int j = i + 1; j <= kfit; ++j) g[static_cast<std::size_t>(ihmssf(i, j, kfit) - 1)] = 0.0;
    check_draw_matrix(g, kfit, model.krfit(k), k, 0, zz);
  }
}

void check_rr_levels(SimRun& w) {
  if (w.one_level_subject == 0) return;
  RrReport rep;
  const CodedSubject& s = w.one_level;
  rr_sigres(w, s, rep.same_pairs);
  double det = 0.0;
  dxjxhf(w.sigres.data(), det, numbers.zero, rep.nrank, s.nobs, false);
  rep.nobs = s.nobs;
  stop_rr_rank(w.one_level_subject, rep);
}

void check_record_weights(const SimRun& w) {
  if (w.weightless.line != 0) stop_weightless(w.weightless);
}

void take_best_point() {
  // set up: the counts of the point's parameters, by which a point of
  // another model is refused
  int n = 0;
  set_nparms(n);
  Arr1<double> pvec("pvec", 1, std::max(estimates.nsigz, 1), 0.0);
  double like = 0.0;

  // compute
  if (!readbestpoint(io::kBestIn, pvec, like, true)) {
    const std::string best = fmt::trimmed(filenames.bestfile);
    errl_set(1, fmt::free("Simulation of data: -c draws from the covariance matrices of \"" + best +
                          "\", which cannot be read - nothing is simulated"));
    errl_set(2, fmt::free("... without -c the data are drawn from the VARIANCE blocks of the parameter file"));
    write_errlines(1, 2, true);
  }
  runresults.start_from_best = true;
  errl_set(1, fmt::free("Simulation of data: drawn from the covariance matrices of \"" + fmt::trimmed(filenames.bestfile) +
                        "\" (-c), not from the VARIANCE blocks"));
  write_errlines(1, 1, false);
  check_best_variances();
  for (int k = 1; k <= numbers.krand; ++k) reduce_best_matrix(k);
}

std::string given_block() {
  return runresults.start_from_best ? "\"" + fmt::trimmed(filenames.bestfile) + "\", -c" : std::string("VARIANCE block");
}

}  // namespace zl::simulate_data_detail

namespace zl {

void check_simulation() {
  using namespace simulate_data_detail;
  if (simulation.nrepsim < 1) {
    errl_set(1, fmt::free("Simulation of data: no. of replicates must be at least 1"));
    errl_set(2, fmt::free("... \"--simul\" followed by", simulation.nrepsim, "asks for none"));
    write_errlines(1, 2, true);
  }
  if (options.equal_model && numbers.nq > 1) {
    // The data sets are written one line per trait and record; a model of
    // all traits on one line could not read them back.
    errl_set(1, fmt::free("Simulation of data: the data file holds all traits on one line (MODEL EQ with",
                          numbers.nq, "traits)"));
    errl_set(2, fmt::free("... \"--simul\" simulates data written one line per trait and record only"));
    errl_set(3, fmt::free("... write the data one line per trait and record, trait number first, with the"));
    errl_set(4, fmt::free("    DATA block's TR1, TR2 ... lists and the MODEL block without EQ (section 3 of the manual)"));
    write_errlines(1, 4, true);
  }
  if (options.randreg && residualvars.peq_model) zlm_notyet();
  if (options.randreg && options.carry_tvar) not_settled("time codes of repeated records in random regression");
  if (options.socialint && !options.randreg) not_settled("social effects in a model that is not random regression");
  if (geneticgroups.gengroups) not_settled("genetic groups");
  if (options.pseudofix && randasfix.psfixfact > 0.0) {
    // The factor gives each fixed level the prior N(0, sigma2 / k) and the
    // others their distribution given those values: a model the draws down
    // the pedigree do not follow (without a factor the fixed values are
    // any values, and the levels drawn from the relationship matrix are
    // data of the model the analysis fits).
    const std::string k = fmt::free_item(randasfix.psfixfact);
    errl_set(1, fmt::free("Simulation of data: PSEUDOFIX with the factor " + k));
    errl_set(2, fmt::free("... the factor gives each fixed level the prior N(0, sigma2 / " + k + ") and the other levels"));
    errl_set(3, fmt::free("    their distribution given those values: \"--simul\" draws every level from the"));
    errl_set(4, fmt::free("    relationship matrix, not from that model - nothing is simulated"));
    errl_set(5, fmt::free("-> simulate with the PSEUDOFIX line without its factor (the data drawn from the"));
    errl_set(6, fmt::free("   relationship matrix then follow the model the analysis fits), or without the block"));
    write_errlines(1, 6, true);
  }
  for (int k = 1; k <= numbers.krand; ++k) {
    const CovOption c = cov_option(model.kovrnd(k));
    // a PEQ effect is drawn with the residuals of its subject's records;
    // an X-linked effect (SEX until its inverse is built) down its pedigree
    if (c == CovOption::Ide || pedigree_based(c) || c == CovOption::Peq) continue;
    errl_set(1, fmt::free("Cannot simulate data for this random effect : "));
    errl_set(2, fmt::free(fmt::pad(model.krandom(k), 20), k, " with covariance structure  " + fmt::pad(model.kovrnd(k), 3)));
    write_errlines(1, 2, true);
  }

  // check: the random effects' matrices of the VARIANCE blocks, as every
  // route judges a start and as the draws take them (a start the analysis
  // would mend among the refusals); the residual's turn on which traits
  // the records share, and the point of "BestPoint" (-c) is read after
  // the data stage
  if (options.continew) return;
  check_random_starting_values(false);
  check_effect_draws(draw_pivot_limit());
}

}  // namespace zl

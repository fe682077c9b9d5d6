#include "simulation/simulation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/repeatbound.h"
#include "covariance/residualvars.h"
#include "covariance/variances.h"
#include "data/datapass.h"
#include "data/datareader.h"
#include "data/firstpass.h"
#include "dense/xjroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/units.h"
#include "io/userfmt.h"
#include "mmm/rrchain.h"
#include "pedigree/nrmfiles.h"
#include "pedigree/pseudofixed.h"
#include "recode/codes.h"
#include "recode/legendre.h"
#include "recode/gathering.h"
#include "recode/socialgroups.h"
#include "recode/splines.h"
#include "recode/usrfuncs.h"
#include "simulation/outputspace.h"
#include "simulation/randnos.h"
#include "state/combinations.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/phimat.h"
#include "state/residualvars_record.h"
#include "state/simulation_record.h"
#include "state/socialeffects.h"
#include "state/weightedanal.h"

namespace zl {

std::string simdata_name(int r) {
  std::string num = std::to_string(r);
  if (num.size() < 3) num.insert(0, 3 - num.size(), '0');
  return "SimData" + num + ".dat";
}

int group_mates(std::int32_t g, int q) {
  const auto& n = socialeffects.nmates;
  if (!n.allocated() || g < n.lo1() || g > n.hi1() || q < n.lo2() || q > n.hi2()) return 0;
  return n(g, q);
}

namespace {

using I32 = std::int32_t;

std::size_t T(int n) { return static_cast<std::size_t>(n) * (n + 1) / 2; }

// ---- the effects of the model, decoded once ------------------------------------------------

// Random effect at position i of trait q: its matrix and, outside random
// regression, the row of its covariance matrix that belongs to trait q.
struct EffectAt {
  int k = 0;         // covariance matrix (random effect number); 0 none
  int row = 0;       // coefficient of trait q within a level's vector (1-based)
  bool has_col = true;
};

// The records of one subject as the coding pass found them.
struct CodedSubject {
  I32 kk = 0, nobs = 0;
  std::vector<I32> mark;    // nq: records per trait
  std::vector<I32> iraand;  // mrand by kk: random-effect levels
  std::vector<I32> ifiix;   // mfix by kk: fixed-effect levels
  std::vector<I32> ynq;     // nobs: trait of each observation
  std::vector<I32> imeta;   // mmeta by kk: control-variable levels (random regression)
  std::vector<I32> igroup;  // kk: social group
  std::vector<I32> iitime;  // kk: time code
};

// How the levels of one random effect are drawn: each level's draw from
// the factor f of its covariance matrix, times sd, plus its ancestors'
// values in pedigree m times their coefficients, which the rule gives:
// sire and dam 1/2 each (autosomal); a female's sire 1 and every animal's
// dam 1/2 (X-linked); sire 1/2, maternal grandsire and grand-dam 1/4 each
// (sire model).  A dosage factor other than 1 then multiplies the males'
// values.
enum class DrawRule { Independent, Autosomal, Xlinked, Sire };
struct EffectDraw {
  MvnFactor f;
  DrawRule rule = DrawRule::Independent;
  int m = 0;                // pedigree (relationship matrix)
  bool mgd = false;         // sire model with maternal grand-dams
  double male_factor = 1.0;
  std::vector<double> sd;   // 1..levels, 0 unused
};

// Working data of the run, shared by its steps.
struct SimRun {
  // settings
  int nq = 1, mrand = 1, mfix = 1, mmeta = 0, mobs = 1, krand = 0, mcol = 0;
  bool rreg = false, social = false, tvar = false, userfmt = false;
  double zz = 0.0;  // pivot tolerance of every factor of the run
  std::vector<EffectAt> eff;  // (i, q) at (i-1) + (q-1)*mrand
  RrLayout lay;               // random regression multipliers

  // coding pass
  std::int64_t nsubject = 0;
  int ncombi = 0;

  // residuals
  std::vector<double> sige, sigr;  // kkfit(0) by kkfit(0)
  std::vector<double> sigres, ysim;
  MvnFactor cholres;
  std::vector<double> sscove;      // mobs by mobs, lower triangle used
  std::vector<std::int64_t> nncove;

  // random effects of the current replicate
  std::vector<std::vector<double>> rrvec;  // per effect k: kkfit(k) by levels
  std::vector<double> simcov, simtot;      // T(mfit) by 0..krand
  std::vector<EffectDraw> draws;           // 1..krand
  int mfit = 1;

  // the current record
  std::vector<double> dvec;    // 1..mcol at [0..mcol-1]
  std::vector<double> simval;  // 0..mrand
  std::string line;

  // social effects: the records of the replicate before the mates' values
  struct Held {
    int q = 0;
    I32 group = 0, own = 0, level = 0;  // group, own level of the social effect, control-variable level
    double lift = 1.0;                  // the record's multiplier of its effects (its weight)
  };
  std::vector<Held> held;
  std::vector<double> held_values;  // per record: dvec (mcol) and simval (mrand+1)

  const EffectAt& at(int i, int q) const {
    return eff[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(mrand) * (q - 1)];
  }
  double& rr(int k, int coef, I32 level) {
    return rrvec[static_cast<std::size_t>(k)][static_cast<std::size_t>(coef - 1) +
                                              static_cast<std::size_t>(level - 1) * model.kkfit(k)];
  }
};

// ---- refusals --------------------------------------------------------------------------

[[noreturn]] void not_settled(const std::string& what) {
  errl_set(1, fmt::free("Simulation of data: " + what));
  errl_set(2, fmt::free("... this combination of features is not settled for \"--simul\""));
  write_errlines(1, 2, true);
  stopzelmor();
}

// Everything a run would stop on later is refused before anything is
// written or the seeds are advanced.
void check_simulation_run() {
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
  for (int k = 1; k <= numbers.krand; ++k) {
    const CovOption c = cov_option(model.kovrnd(k));
    if (c == CovOption::Ide || c == CovOption::Nrm) continue;
    errl_set(1, fmt::free("Cannot simulate data for this random effect : "));
    errl_set(2, fmt::free(fmt::pad(model.krandom(k), 20), k, " with covariance structure  " + fmt::pad(model.kovrnd(k), 3)));
    write_errlines(1, 2, true);
  }
}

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
  w.zz = 0.001 * numbers.zero;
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

// ---- record weights ---------------------------------------------------------------------------

// How a record's weight enters the model the analysis fits: the written
// trait value is outer (effects (mean + random effects) + residual e), e
// the record's draw from the residual covariance matrix.  RESI multiplies
// the residual variance by the weight, MACE by the variance of the trait
// in the named effect over the weight, SD-M by 1 - (the weighted sire and
// dam variances) / (their sum with the residual variance); DESIGN
// multiplies the design row (the mean's fixed level included); without a
// mode the analysis takes the weight times the record, which is therefore
// written divided by its weight.  The residual written is residual e.
struct RecordWeight {
  double outer = 1.0, effects = 1.0, residual = 1.0;
};

// record_weight: the weight of trait q's observation in rec; false when
// its residual variance would not be positive (SD-M weights, MACE with a
// variance of 0), f then the factor of the residual variance.
bool record_weight(int q, const DataRecord& rec, RecordWeight& rw, double& f) {
  const auto& wa = weightedanal;
  rw = RecordWeight{};
  f = 1.0;
  if (!wa.useweights) return true;
  const double w = rec(wa.wt_dcolno(q));
  const std::string kind = wa.weigh_type.substr(0, 6);
  if (kind == "design") {
    rw.effects = w;
  } else if (kind == "presca") {
    rw.outer = 1.0 / w;
  } else if (kind == "covres") {
    f = w;
  } else if (kind == "macewt") {
    f = matrix_element(wa.imace, q, q) / w;
  } else if (kind == "sirdam") {
    const double w2 = rec(wa.wt_dcolno2(q));
    if (w != 0.0 || w2 != 0.0) {
      const double e = matrix_element(0, q, q);
      const int qs = wa.iisir_add + q, qd = wa.iidam_add + q;
      const double sv = matrix_element(wa.iwtsir, qs, qs), dv = matrix_element(wa.iwtdam, qd, qd);
      double y = w > 0.0 ? w * sv : 0.0;
      if (w2 > 0.0) y += w2 * dv;
      f = 1.0 - y / (sv + dv + e);
    }
  }
  if (!(f > 0.0) || !std::isfinite(f)) return false;
  rw.residual = std::sqrt(f);
  return true;
}

// check_record_weight: a record whose weight leaves it no residual
// variance stops the coding pass, naming it, before anything is written.
void check_record_weight(int q, const DataRecord& rec, std::int64_t line) {
  RecordWeight rw;
  double f = 1.0;
  if (record_weight(q, rec, rw, f)) return;
  const auto& wa = weightedanal;
  const bool mace = wa.weigh_type == "macewt";
  errl_set(1, fmt::free("***** ERROR : the weights of a record leave it no positive residual variance - cannot simulate it"));
  errl_set(2, fmt::free("      Data file \"" + fmt::trimmed(filenames.datfile) + "\", line " + std::to_string(line) +
                        ": a record of trait " + std::to_string(q) + " (\"" + fmt::trimmed(model.trait(q)) +
                        "\"), WEIGHT " + fmt::trimmed(wa.weightname) + (mace ? " MACE" : " SD-M")));
  if (mace) {
    errl_set(3, fmt::free("      ... its residual variance is that of the VARIANCE block times the trait's variance in \"" +
                          fmt::trimmed(model.krandom(wa.imace)) + "\" over the weight: that variance is " +
                          fmt::free_item(matrix_element(wa.imace, q, q))));
  } else {
    errl_set(3, fmt::free("      ... its residual variance is that of the VARIANCE block times 1 - (weighted sire and dam"
                          " variances) / (their sum with the residual variance): " + fmt::free_item(f)));
  }
  write_errlines(1, 3, true);
}

// ---- coding pass -----------------------------------------------------------------------------

// gather_sim.record: the levels of one usable record, appended to the subject.
void code_record(SimRun& w, const Arr2<CovOption>& rn_opt, const DataRecord& rec, CodedSubject& s) {
  const int iq = rec.trait;
  const int kk = ++s.kk;
  if (options.equal_model) {
    s.nobs += w.nq;
    for (auto& m : s.mark) ++m;
    for (int q = 1; q <= w.nq; ++q) s.ynq.push_back(q);
  } else {
    ++s.nobs;
    ++s.mark[static_cast<std::size_t>(iq - 1)];
    s.ynq.push_back(iq);
  }

  // random effects: animals by their running number in the pruned pedigree
  s.iraand.resize(static_cast<std::size_t>(w.mrand) * kk, 0);
  for (int i = 1; i <= numbers.nrand(iq); ++i) {
    const EffectAt& e = w.at(i, iq);
    if (!e.has_col || e.k < 1) continue;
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

  // control variables, social group, time code
  if (w.rreg) {
    s.imeta.resize(static_cast<std::size_t>(std::max(w.mmeta, 1)) * kk, 0);
    for (int i = 1; i <= numbers.nmeta(iq); ++i) {
      const I32 code = code_of(rec(mudmap.mm_dcolno(i, iq)));
      const I32 lev = control_level(code, i);
      if (lev == 0) not_found(code, i, iq, 4, levels.mm_nlev(i, 1));
      s.imeta[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(std::max(w.mmeta, 1)) * (kk - 1)] = lev;
    }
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
  if (w.tvar) s.iitime.push_back(code_of(rec(mudmap.peq_dcolno(iq))));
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
  if (!ok) {
    errl_set(1, fmt::free("***** ERROR writing file", "\"" + std::string(fmt::strip(filenames.recdatfil5)) + "\"",
                          "- is the disk full?"));
    write_errlines(1, 1, true);
  }
}

// gather_sim: the data file read once; every subject with usable records
// is written to "recoded5.bin", whatever its code, and the pass finds
// whether all subjects share one pattern of records per trait.
void gather_sim(SimRun& w, DataPass& pass) {
  // set up
  if (options.socialint) {
    socialeffects.social.alloc("social", 1, w.mrand, 1, w.nq, 0);
    collect_socgroups(pass);
  }
  const Arr2<CovOption> rn_opt = firstpass::random_options();
  io::BinWriter out;
  const std::string name(fmt::strip(filenames.recdatfil5));
  if (!out.open(name)) {
    errl_set(1, fmt::free("***** ERROR : cannot write file", "\"" + name + "\""));
    write_errlines(1, 1, true);
  }
  CodedSubject s;
  s.mark.assign(static_cast<std::size_t>(w.nq), 0);
  std::vector<I32> mark0;
  w.nsubject = 0;
  w.ncombi = 0;

  // compute: a subject ends where the subject code changes
  auto close_subject = [&] {
    ++w.nsubject;
    if (w.ncombi == 0) {
      w.ncombi = 1;
      mark0 = s.mark;
    } else if (s.mark != mark0) {
      ++w.ncombi;
    }
    write_subject(w, s, out);
  };
  auto open_subject = [&] {
    s.kk = s.nobs = 0;
    std::fill(s.mark.begin(), s.mark.end(), 0);
    s.iraand.clear();
    s.ifiix.clear();
    s.ynq.clear();
    s.imeta.clear();
    s.igroup.clear();
    s.iitime.clear();
  };
  bool have = false;
  SubjectBreaks breaks;
  std::int64_t id = 0;
  DataRecord rec;
  while (pass.next(rec)) {
    if (breaks.starts(rec, id)) {
      if (have) close_subject();
      open_subject();
      have = true;
    }
    code_record(w, rn_opt, rec, s);
    if (weightedanal.useweights) check_record_weight(rec.trait, rec, pass.line());
  }
  if (have) close_subject();

  // write
  bool ok = out.checksum_record();
  ok = out.close() && ok;
  if (!ok) {
    errl_set(1, fmt::free("***** ERROR writing file", "\"" + name + "\"", "- is the disk full?"));
    write_errlines(1, 1, true);
  }
  numbers.nsubject = w.nsubject;
  combinations.ncombi = w.ncombi;
}

// Reads the next subject of "recoded5.bin"; the file is the run's own, so a
// record out of step is a fault of the run, not of the user's data.
class CodedReader {
 public:
  explicit CodedReader(const SimRun& w) : w_(w) {
    const std::string name(fmt::strip(filenames.recdatfil5));
    const std::int64_t size = io::file_size(name);
    if (!in_.open(name, size >= 0 && size <= (std::int64_t{1} << 30))) fail();
  }
  void rewind() { in_.rewind(); }
  void next(CodedSubject& s) {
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

 private:
  [[noreturn]] void fail() {
    errl_set(1, fmt::free("***** ERROR reading file", "\"" + std::string(fmt::strip(filenames.recdatfil5)) + "\""));
    errl_set(2, fmt::free("... coded records out of step with the data file"));
    write_errlines(1, 2, true);
    stopzelmor();
  }
  void take_record() {
    if (in_.next(p_, n_) != io::ReadStatus::Ok) fail();
  }
  I32 i4() {
    if (n_ < 4) fail();
    I32 v = 0;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    n_ -= 4;
    return v;
  }
  void i4s(std::vector<I32>& v, std::size_t n) {
    if (n_ < 4 * n) fail();
    v.resize(n);
    if (n) std::memcpy(v.data(), p_, 4 * n);
    p_ += 4 * n;
    n_ -= 4 * n;
  }
  void done() {
    if (n_ != 0) fail();
  }
  const SimRun& w_;
  io::RecordStream in_;
  const unsigned char* p_ = nullptr;
  std::size_t n_ = 0;
};

// ---- residual covariances -------------------------------------------------------------------

void set_sigres_muv(SimRun& w) {
  const int m = model.kkfit(0);
  w.sige.assign(static_cast<std::size_t>(m) * m, 0.0);
  w.sigr.assign(w.sige.size(), 0.0);
  // a diagonal matrix (DIA) holds its variances only, one after the other
  auto fill_full = [&](std::vector<double>& a, int k, int n, auto row_of) {
    const bool diag = model.diagonal(k) != 0;
    std::size_t ij = 0;
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) {
        if (diag && j != i) continue;
        const double v = model.cov(static_cast<std::int64_t>(++ij), k);
        const int r = row_of(i), c = row_of(j);
        a[static_cast<std::size_t>(r - 1) + static_cast<std::size_t>(c - 1) * m] = v;
        a[static_cast<std::size_t>(c - 1) + static_cast<std::size_t>(r - 1) * m] = v;
      }
  };
  fill_full(w.sige, 0, m, [](int i) { return i; });
  if (residualvars.peq_model) {
    const int kp = residualvars.krndpeq;
    if (model.kkfit(kp) == numbers.nq) {
      fill_full(w.sigr, kp, model.kkfit(kp), [](int i) { return i; });
    } else {
      fill_full(w.sigr, kp, model.kkfit(kp), [kp](int i) { return model.kqrun(i, kp); });
    }
  }
}

void set_sigres_rreg() {
  const int m = model.kkfit(0);
  const std::int64_t t = static_cast<std::int64_t>(T(m));
  auto& rv = residualvars;
  rv.eevec.alloc("eevsim", 1, t, 1, model.rr_resteps, 0.0);
  for (int s = 1; s <= model.rr_resteps; ++s)
    for (std::int64_t ij = 1; ij <= t; ++ij) rv.eevec(ij, s) = model.cov((s - 1) * t + ij, 0);
}

// ---- records -------------------------------------------------------------------------------

// The subject's residuals drawn jointly from w.sigres (order nobs).
void draw_residuals(SimRun& w, int nobs) {
  xjvninitial(w.sigres.data(), w.zz, nobs, nobs, w.mobs, w.cholres);
  xjvnormal(w.cholres, w.ysim.data());
}

void append_real(std::string& s, double v) {
  // the free-format form of fmt::free, without its allocations
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 10);
  for (char* c = buf; c < r.ptr; ++c)
    if (*c == 'e') *c = 'E';
  s += ' ';
  s.append(buf, r.ptr);
}

// One output line: the data columns of the record (with several traits
// the trait number first and then the trait's own columns), then simval.
void record_items(SimRun& w, int q, std::vector<double>& items) {
  items.clear();
  if (w.nq == 1) {
    items.insert(items.end(), w.dvec.begin(), w.dvec.end());
  } else {
    items.push_back(q);
    for (int c = 2; c <= datafile.ndatcol(q); ++c) items.push_back(w.dvec[static_cast<std::size_t>(c - 1)]);
  }
  items.insert(items.end(), w.simval.begin(), w.simval.end());
}

void write_items(SimRun& w, int q, const std::vector<double>& items) {
  if (w.userfmt) {
    for (const std::string& l : io::render(simulation.simfmt_layout, items)) io::write_line(io::kSimData, l);
    return;
  }
  w.line.clear();
  std::size_t k = 0;
  if (w.nq > 1) {
    w.line += ' ';
    w.line += std::to_string(q);
    k = 1;
  }
  for (; k < items.size(); ++k) append_real(w.line, items[k]);
  io::write_line(io::kSimData, w.line);
}

// Fills the current record vector from the next usable data record.
int next_usable_record(SimRun& w, DataPass& pass, DataRecord& rec) {
  if (!pass.next(rec)) {
    errl_set(1, fmt::free("***** ERROR : data file ended before the coded records of a subject"));
    write_errlines(1, 1, true);
  }
  std::copy(rec.values(), rec.values() + w.mcol, w.dvec.begin());
  return rec.trait;
}

// The level of the control variable of record o at the subject's row
// `row`; an effect without a control variable of its own reads level 1.
I32 control_level(const SimRun& w, const CodedSubject& s, int row, int o) {
  const std::size_t mm = static_cast<std::size_t>(std::max(w.mmeta, 1));
  return row >= 1 ? s.imeta[static_cast<std::size_t>(row - 1) + mm * (o - 1)] : 1;
}

// The value of random-regression effect e at level l of its effect and
// level a of its control variable: its coefficients times the basis.
double basis_value(SimRun& w, const RrEffect& e, I32 a, I32 l) {
  double v = 0.0;
  for (int cf = 1; cf <= e.nfun; ++cf)
    if (phimat.llphi(a, cf, e.set)) v += w.rr(e.jrand, e.sigoff + cf, l) * phimat.phi(a, cf, e.set);
  return v;
}

// write_records: the subject's records, in step with the data file, each
// with its drawn residual (w.ysim) plus the value of every random effect
// that has a data column.  effect_value(i, q, r, l, v) forms the value v of
// the effect at position i of trait q on record r at level l, and returns
// false for an effect that takes no part; it is the only difference
// between the models.  Records are written at once, or with social
// effects held until every individual of the replicate has its value.
template <class EffectValue>
void write_records(SimRun& w, DataPass& pass, const CodedSubject& s, std::vector<double>& items,
                   EffectValue effect_value) {
  DataRecord rec;
  RecordWeight rw;
  double f = 1.0;
  for (int r = 1; r <= s.kk; ++r) {
    next_usable_record(w, pass, rec);
    const int q = s.ynq[static_cast<std::size_t>(r - 1)];
    const int c = mudmap.tr_dcolno(q);
    record_weight(q, rec, rw, f);  // checked by the coding pass
    const double e = rw.residual * w.ysim[static_cast<std::size_t>(r - 1)];
    double y = 0.0;
    std::fill(w.simval.begin(), w.simval.end(), 0.0);
    w.simval[0] = e;
    for (int i = 1; i <= numbers.nrand(q); ++i) {
      if (!w.at(i, q).has_col) continue;
      const I32 l = s.iraand[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(w.mrand) * (r - 1)];
      double v = 0.0;
      if (!effect_value(i, q, r, l, v)) continue;
      y += v;
      w.simval[static_cast<std::size_t>(i)] = v;
    }
    // fixed effects contribute nothing (their values are zero in this run);
    // a trait at its missing code stays missing
    double& yc = w.dvec[static_cast<std::size_t>(c - 1)];
    if (yc != static_cast<double>(datafile.missvalue(q))) yc = rw.outer * (rw.effects * (y + means.tr_xbar(q)) + e);
    if (!w.social) {
      record_items(w, q, items);
      write_items(w, q, items);
      continue;
    }
    // held until every individual of the replicate has its value
    const int ms = socialeffects.ksocial(q);
    SimRun::Held h;
    h.q = q;
    h.lift = rw.outer * rw.effects;
    h.group = s.igroup[static_cast<std::size_t>(r - 1)];
    h.own = ms >= 1 ? s.iraand[static_cast<std::size_t>(ms - 1) + static_cast<std::size_t>(w.mrand) * (r - 1)] : 0;
    h.level = ms >= 1 ? control_level(w, s, w.lay.at(ms, q).ctrl, r) : 0;
    w.held.push_back(h);
    w.held_values.insert(w.held_values.end(), w.dvec.begin(), w.dvec.end());
    w.held_values.insert(w.held_values.end(), w.simval.begin(), w.simval.end());
  }
}

void makedata_muv(SimRun& w, DataPass& pass, const CodedSubject& s, std::vector<double>& items) {
  // residuals of all the subject's observations, drawn jointly
  if (w.tvar)
    for (int k = 1; k <= s.kk; ++k) residualvars.iitime(k) = s.iitime[static_cast<std::size_t>(k - 1)];
  get_sigres(s.nobs, w.mobs, w.nq, model.kkfit(0), s.mark.data(), w.sige.data(), w.sigr.data(), w.sigres.data());
  draw_residuals(w, s.nobs);
  // the summary's check is of the residual matrix itself: the draws
  // before any record weight scales them
  if (w.ncombi == 1)
    for (int o = 1; o <= s.nobs; ++o)
      for (int o2 = o; o2 <= s.nobs; ++o2) {
        const std::size_t at = static_cast<std::size_t>(o2 - 1) + static_cast<std::size_t>(o - 1) * w.mobs;
        w.nncove[at] += 1;
        w.sscove[at] += w.ysim[static_cast<std::size_t>(o - 1)] * w.ysim[static_cast<std::size_t>(o2 - 1)];
      }

  // the records: an effect's value is its level's coefficient of the trait
  write_records(w, pass, s, items, [&w](int i, int q, int, I32 l, double& v) {
    const EffectAt& e = w.at(i, q);
    if (e.k < 1) return false;
    v = w.rr(e.k, e.row, l);
    return true;
  });
}

// rr_sigres: the residual matrix of the subject's records (w.sigres,
// half-stored) from the measurement-error classes; the pairs of records of
// one trait at one level that it does not take as independent (without
// RRCRPT0) into same.
void rr_sigres(SimRun& w, const CodedSubject& s, int& same) {
  const int nobs = s.nobs;
  const int ctrl0 = w.lay.ctrl0;
  std::size_t ij = 0;
  bool ok = true;
  same = 0;
  for (int o = 1; o <= nobs; ++o) {
    const int q = s.ynq[static_cast<std::size_t>(o - 1)];
    const I32 a = control_level(w, s, ctrl0, o);
    w.sigres[ij++] = mevar(q, q, a, a, residualvars, ok);
    for (int o2 = o + 1; o2 <= nobs; ++o2) {
      const int q2 = s.ynq[static_cast<std::size_t>(o2 - 1)];
      const I32 a2 = control_level(w, s, ctrl0, o2);
      const bool one_level = a == a2 && q == q2;
      if (one_level && !residualvars.repeat_rr0) ++same;
      w.sigres[ij++] = one_level && residualvars.repeat_rr0 ? 0.0 : mevar(q, q2, a, a2, residualvars, ok);
    }
  }
  if (!ok) not_settled("residual structure \"" + std::string(fmt::trim(model.rr_resvar)) + "\"");
}

// check_rr_levels: two records of one trait of a subject at one level of
// the residual's control variable have one and the same residual unless
// RRCRPT0 makes them independent, and then no draw is possible.  Reads the
// coded subjects once before the seeds are taken and stops at the first
// such subject as the analysis does, naming the animal by its code.
void check_rr_levels(SimRun& w) {
  if (residualvars.repeat_rr0) return;
  CodedReader coded(w);
  CodedSubject s;
  for (std::int64_t subj = 1; subj <= w.nsubject; ++subj) {
    coded.next(s);
    RrReport rep;
    rr_sigres(w, s, rep.same_pairs);
    if (rep.same_pairs == 0) continue;
    double det = 0.0;
    dxjxhf(w.sigres.data(), det, numbers.zero, rep.nrank, s.nobs, false);
    rep.nobs = s.nobs;
    stop_rr_rank(subj, rep);
  }
}

void makedata_rreg(SimRun& w, DataPass& pass, const CodedSubject& s, std::vector<double>& items) {
  // residual matrix of the subject from the measurement-error classes
  const int nobs = s.nobs;
  int same = 0;
  rr_sigres(w, s, same);
  draw_residuals(w, nobs);

  // the records: an effect's value from its coefficients and the basis
  // values at the record's level of its control variable
  write_records(w, pass, s, items, [&w, &s](int i, int q, int r, I32 l, double& v) {
    const RrEffect& e = w.lay.at(i, q);
    if (e.skip || e.jrand < 1) return false;
    v = basis_value(w, e, control_level(w, s, e.ctrl, r), l);
    return true;
  });
}

// make_social: each held record loses its own social value and gains the
// values of its group mates at its own level of the control variable.
void make_social(SimRun& w, std::vector<double>& items) {
  auto& se = socialeffects;
  const std::size_t width = static_cast<std::size_t>(w.mcol) + w.simval.size();
  for (std::size_t r = 0; r < w.held.size(); ++r) {
    const SimRun::Held& h = w.held[r];
    const double* vals = w.held_values.data() + r * width;
    std::copy(vals, vals + w.mcol, w.dvec.begin());
    std::copy(vals + w.mcol, vals + width, w.simval.begin());
    const int q = h.q;
    const int ms = se.ksocial(q);
    const int c = mudmap.tr_dcolno(q);
    double& y = w.dvec[static_cast<std::size_t>(c - 1)];
    if (ms >= 1 && y != static_cast<double>(datafile.missvalue(q))) {
      const double own = w.simval[static_cast<std::size_t>(ms)];
      const int n = group_mates(h.group, q);
      double xx = 0.0;
      if (n >= 2) {
        const RrEffect& e = w.lay.at(ms, q);
        for (int j = 1; j <= n; ++j) {
          const I32 mate = se.mate(j, h.group, q);
          if (mate == h.own) continue;
          xx += basis_value(w, e, h.level, mate);
        }
        if (se.dilution != 0.0) xx /= std::pow(static_cast<double>(n - 1), se.dilution);
      }
      y += h.lift * (xx - own);
    }
    record_items(w, q, items);
    write_items(w, q, items);
  }
  w.held.clear();
  w.held_values.clear();
}

// ---- random effects ------------------------------------------------------------------------

// get_inbreed: the inbreeding coefficients from "inbreed.bin", when it
// belongs to the run's pedigrees (its identity and checksums match).
void get_inbreed() {
  auto& N = nrminverse;
  const bool ok = N.inbreed.allocated() && N.inbrset.allocated() &&
                  inbreed_file(inbreed_identity(), true) == io::CacheState::Ok;
  if (!ok) {
    errl_set(1, fmt::free("Inbreeding coefficients not set/no success retrieving file  "));
    errl_set(2, fmt::free("... delete any \"nrminvers*.bin\" files from previous runs ..."));
    write_errlines(1, 2, true);
  }
}

// Inbreeding coefficient of animal x of matrix m; 0 for an unknown parent.
double inbreeding_of(I32 x, int m) { return x >= 1 ? nrminverse.inbreed(x, m) : 0.0; }

// Mendelian-sampling variance of an animal of the X-linked matrix: a male
// takes half his dam's X, a female her sire's whole and half her dam's;
// ft is the dam's X-linked inbreeding coefficient.
double xlinked_variance(bool female, I32 s, I32 t, double ft) {
  if (t < 1) return s < 1 && female ? 1.0 : 0.5;
  if (!female || s >= 1) return 0.25 * (1.0 - ft);
  return 0.25 * (3.0 - ft);
}

// plan_effect: how the levels of random effect k are drawn, the covariance
// structure the analysis fits for it: independent levels ("IDE"), or down
// the effect's pedigree (parents before offspring) with each level's
// Mendelian-sampling variance: the sire model's (the ancestors unrelated
// and not inbred), the X-linked one, or the autosomal one with the
// parents' inbreeding; a dosage factor scales the males' values of the
// matrices it applies to.  The factor of the effect's covariance matrix
// stops the run when it is no covariance matrix, as a missing
// "inbreed.bin" does, before anything is written.
EffectDraw plan_effect(int k, double zz) {
  // set up: the factor, of rank krfit
  EffectDraw d;
  const int kfit = model.kkfit(k);
  const std::vector<double> sig = matrix_half(k);
  xjvninitial(sig.data(), zz, kfit, model.krfit(k), kfit, d.f);
  if (cov_option(model.kovrnd(k)) != CovOption::Nrm) return d;

  // compute: the rule and each level's Mendelian-sampling variance
  auto& P = pedigreelist;
  const int m = d.m = P.iranno(k);
  const std::int64_t n = std::max<std::int64_t>(levels.rn_nlev(k, 1), 0);
  const I32* sire = P.jdwec.ptr(1, m);
  const I32* dam = P.kdwec.ptr(1, m);
  d.sd.assign(static_cast<std::size_t>(n) + 1, 0.0);
  if (options.siremodel) {
    // an ancestor reached twice counts once with the sum of its coefficients
    d.rule = DrawRule::Sire;
    d.mgd = options.siremgd && P.ldwec.allocated() && P.ldwec.size() > 0;
    const LevelPedigree ped = sire_levels(n, sire, dam, d.mgd ? P.ldwec.ptr(1, m) : nullptr);
    for (std::int64_t a = 1; a <= n; ++a) d.sd[static_cast<std::size_t>(a)] = std::sqrt(std::max(ped.at(a).var, 0.0));
    return d;
  }
  const auto& inbrset = nrminverse.inbrset;
  if (!(inbrset.allocated() && m <= inbrset.hi() && inbrset(m))) get_inbreed();
  const bool xlinked = xlinked_effect(k);
  const bool dosage = xlinked ? P.dosage : P.dose_ainv;
  const bool sexes = P.jwsex.allocated() && P.jwsex.size() > 0 && m <= P.jwsex.hi2() && n <= P.jwsex.hi1();
  if ((xlinked || dosage) && !sexes) {
    errl_set(1, fmt::free("Cannot simulate data for this random effect : "));
    errl_set(2, fmt::free(fmt::pad(model.krandom(k), 20), k, " ... the sexes of its pedigree are not at hand"));
    write_errlines(1, 2, true);
  }
  d.rule = xlinked ? DrawRule::Xlinked : DrawRule::Autosomal;
  if (dosage) d.male_factor = P.dc_gamma;
  for (std::int64_t a = 1; a <= n; ++a) {
    const I32 s = sire[a - 1], t = dam[a - 1];
    double v = 1.0;
    if (xlinked) {
      v = xlinked_variance(P.jwsex(a, m) == 2, s, t, inbreeding_of(t, m));
    } else if (s >= 1 && t >= 1) {
      v = 0.5 - 0.25 * (inbreeding_of(s, m) + inbreeding_of(t, m));
    } else if (s >= 1 || t >= 1) {
      v = 0.75 - 0.25 * inbreeding_of(s >= 1 ? s : t, m);
    }
    d.sd[static_cast<std::size_t>(a)] = std::sqrt(std::max(v, 0.0));
  }
  return d;
}

void plan_randeffs(SimRun& w) {
  w.draws.clear();
  w.draws.resize(static_cast<std::size_t>(w.krand) + 1);
  for (int k = 1; k <= w.krand; ++k) w.draws[static_cast<std::size_t>(k)] = plan_effect(k, w.zz);
}

void sample_randeffs(SimRun& w) {
  std::vector<double> rvec, ss;
  for (int k = 1; k <= w.krand; ++k) {
    // set up
    const EffectDraw& d = w.draws[static_cast<std::size_t>(k)];
    const int kfit = model.kkfit(k);
    const std::int64_t nlev = levels.rn_nlev(k, 1);
    rvec.assign(static_cast<std::size_t>(kfit), 0.0);
    ss.assign(static_cast<std::size_t>(kfit) * kfit, 0.0);
    std::vector<double>& vals = w.rrvec[static_cast<std::size_t>(k)];
    vals.assign(static_cast<std::size_t>(kfit) * static_cast<std::size_t>(std::max<std::int64_t>(nlev, 0)), 0.0);
    auto accumulate = [&] {
      for (int j = 0; j < kfit; ++j)
        for (int i = j; i < kfit; ++i) ss[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * kfit] += rvec[i] * rvec[j];
    };

    // compute: independent levels, or down the pedigree, the ancestors'
    // values (before any dosage factor) times their coefficients plus the
    // level's own deviate
    const auto& P = pedigreelist;
    const int m = d.m;
    for (std::int64_t a = 1; a <= nlev; ++a) {
      xjvnormal(d.f, rvec.data());
      accumulate();
      double* out = vals.data() + static_cast<std::size_t>(a - 1) * kfit;
      if (d.rule == DrawRule::Independent) {
        std::copy(rvec.begin(), rvec.end(), out);
        continue;
      }
      const double sd = d.sd[static_cast<std::size_t>(a)];
      for (int i = 0; i < kfit; ++i) out[i] = sd * rvec[i];
      // a parent entry below 1 counts as unknown
      auto add = [&](I32 p, double c) {
        if (p < 1) return;
        const double* pv = vals.data() + static_cast<std::size_t>(p - 1) * kfit;
        for (int i = 0; i < kfit; ++i) out[i] += c * pv[i];
      };
      const I32 s = P.jdwec(a, m), t = P.kdwec(a, m);
      if (d.rule == DrawRule::Autosomal) {
        add(s, 0.5);
        add(t, 0.5);
      } else if (d.rule == DrawRule::Xlinked) {
        if (P.jwsex(a, m) == 2) add(s, 1.0);
        add(t, 0.5);
      } else {
        add(s, 0.5);
        add(t, 0.25);
        if (d.mgd) add(P.ldwec(a, m), 0.25);
      }
    }
    if (d.male_factor != 1.0)
      for (std::int64_t a = 1; a <= nlev; ++a) {
        if (P.jwsex(a, m) != 1) continue;
        double* out = vals.data() + static_cast<std::size_t>(a - 1) * kfit;
        for (int i = 0; i < kfit; ++i) out[i] *= d.male_factor;
      }

    // write: the empirical covariance matrix of the draws; an effect of
    // one level shows its sum of products
    const double div = nlev >= 2 ? static_cast<double>(nlev - 1) : 1.0;
    std::size_t ij = T(w.mfit) * k;
    for (int i = 1; i <= kfit; ++i)
      for (int j = i; j <= kfit; ++j)
        w.simcov[ij++] = ss[static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * kfit] / div;
  }
}

// ---- summary ---------------------------------------------------------------------------------

void summary(SimRun& w, const CodedSubject& last) {
  for (int k = 1; k <= w.krand; ++k) {
    io::screen(fmt::free("Random effect no.", k, levels.rn_nlev(k, 1)));
    const int kfit = model.kkfit(k);
    const std::vector<double> sig = matrix_half(k);
    std::size_t ij = 0, at = T(w.mfit) * k;
    for (int i = 1; i <= kfit; ++i)
      for (int j = i; j <= kfit; ++j)
        io::screen(fmt::I(i, 4) + fmt::I(j, 4) + fmt::G(sig[ij++], 16, 6) + fmt::G(w.simtot[at++], 16, 6));
  }
  if (w.ncombi != 1 || w.rreg || last.nobs < 1) return;
  // the residuals: the mean product of each pair of observations
  get_sigres(last.nobs, w.mobs, w.nq, model.kkfit(0), last.mark.data(), w.sige.data(), w.sigr.data(), w.sigres.data());
  io::screen(fmt::free("Residuals"));
  for (int i = 1; i <= w.mobs; ++i)
    for (int j = i; j <= w.mobs; ++j) {
      const std::size_t at = static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * w.mobs;
      const std::int64_t n = w.nncove[at];
      if (n < 1 || j > last.nobs) continue;
      io::screen(fmt::I(i, 4) + fmt::I(j, 4) + fmt::G(w.sigres[static_cast<std::size_t>(ihmssf(i, j, last.nobs) - 1)], 16, 6) +
                 fmt::G(w.sscove[at] / static_cast<double>(n), 16, 6) + fmt::I(n, 8));
    }
}

}  // namespace

void simulate_data() {
  // check inputs
  check_simulation_run();

  // set up: the shared arrays, the coding pass, the seeds
  SimRun w;
  DataPass pass;
  setup(w, pass);
  gather_sim(w, pass);
  check_simulation_room(pass.used(), w.mcol + static_cast<int>(w.simval.size()), w.userfmt);
  if (!w.rreg) {
    set_sigres_muv(w);
    // the residuals of an animal are drawn jointly: starting values that
    // make its matrix no covariance matrix stop before the seeds are taken
    check_repeat_start(w.sige.data(), w.sigr.data());
  } else {
    set_sigres_rreg();
    check_rr_levels(w);
    check_rr_level_start();
  }
  plan_randeffs(w);
  setup_randnos();

  // compute: one data set per replicate, from one stream of numbers
  CodedReader coded(w);
  CodedSubject s;
  std::vector<double> items;
  for (int r = 1; r <= simulation.nrepsim; ++r) {
    const std::string ff = simdata_name(r);
    try {
      io::open_unit(io::kSimData, ff, io::Mode::Write);
      sample_randeffs(w);
      pass.rewind();
      coded.rewind();
      for (std::int64_t subj = 1; subj <= w.nsubject; ++subj) {
        coded.next(s);
        if (w.rreg) {
          makedata_rreg(w, pass, s, items);
        } else {
          makedata_muv(w, pass, s, items);
        }
      }
      if (w.social) make_social(w, items);
      io::close_unit(io::kSimData);
    } catch (io::WriteFailed& e) {
      // the replicates before this one are whole and can be analysed
      e.notes.push_back(r == 1 ? " ... no replicate is written whole"
                               : " ... replicates 1 to " + std::to_string(r - 1) + " are written whole (\"" +
                                     simdata_name(1) + "\" to \"" + simdata_name(r - 1) + "\")");
      throw;
    }
    for (std::size_t k = 0; k < w.simcov.size(); ++k) w.simtot[k] += w.simcov[k];
  }
  pass.close();
  for (double& x : w.simtot) x /= simulation.nrepsim;

  // write
  summary(w, s);
}

}  // namespace zl

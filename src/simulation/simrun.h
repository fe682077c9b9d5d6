// What the steps of the data simulation run (simulate_data) share across
// their files: the working data of the run and the steps the stage calls.
// simulation.cpp holds the stage and its summary, simplan.cpp the planning
// before any replicate (the refusals, the shared arrays, -c's point, the
// survey of the data, the coding pass into "recoded5.bin", the residual
// covariances), simeffects.cpp how each
// random effect is drawn and the draws of a replicate, simrecords.cpp the
// records of a replicate: each subject's residuals, its records with their
// weights, and the social effects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/binfile.h"
#include "mmm/rrchain.h"
#include "simulation/randnos.h"

namespace zl {
class DataPass;
class DataRecord;
}  // namespace zl

namespace zl::simulate_data_detail {

using I32 = std::int32_t;

inline std::size_t T(int n) { return static_cast<std::size_t>(n) * (n + 1) / 2; }

// ---- the effects of the model, decoded once ------------------------------------------------

// Random effect at position i of trait q: its matrix and, outside random
// regression, the row of its covariance matrix that belongs to trait q.
struct EffectAt {
  int k = 0;         // covariance matrix (random effect number); 0 none
  int row = 0;       // coefficient of trait q within a level's vector (1-based)
  bool has_col = true;
  bool in_residual = false;  // the PEQ effect: part of the residuals drawn, no values of its own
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
// values.  A PEQ effect has no values of its own: the analysis takes it
// into the residual covariances of its subject's records, and so it is
// drawn with the subject's residuals.
enum class DrawRule { Independent, Autosomal, Xlinked, Sire, InResidual };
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

  // what the survey of the data found (survey_subjects)
  struct Weightless {
    int q = 0;               // trait of the record
    std::int64_t line = 0;   // its line in the data file; 0 none
    double f = 1.0;          // the factor its weights give its residual variance
  } weightless;              // the first record without a residual variance
  std::int64_t one_level_subject = 0;  // the first subject with two records of one trait at
  CodedSubject one_level;              // one level of the residual's control variable; 0 none

  // coding pass
  std::int64_t nsubject = 0;
  int ncombi = 0;

  // residuals
  std::vector<char> shared;        // nq by nq, (i, j) i < j: some subject's records
                                   // take the residual covariance of traits i and j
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

// Reads the next subject of "recoded5.bin"; the file is the run's own, so a
// record out of step is a fault of the run, not of the user's data.
class CodedReader {
 public:
  explicit CodedReader(const SimRun& w);
  void rewind() { in_.rewind(); }
  void next(CodedSubject& s);

 private:
  [[noreturn]] void fail();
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

// ---- planning (simplan.cpp) ---------------------------------------------------------------

// not_settled: stops the run on a combination of features that --simul
// does not settle, naming it.
[[noreturn]] void not_settled(const std::string& what);

// setup: the settings and shared arrays of w, the effect of every position
// decoded once, and the covariable bases the coding pass evaluates.
void setup(SimRun& w, DataPass& pass);

// take_best_point: with -c the data are drawn from the covariance matrices
// of "BestPoint", as every run continued with -c starts from them: read
// into model.cov in place of the VARIANCE blocks' (runresults.
// start_from_best set, so that every check names the file), and said on
// the screen and in the log.  A file that cannot be read, or holds the
// point of another model, stops the run: data drawn from other values
// than those asked for would pass for them.  A matrix of higher rank than
// its reduced-rank fit (a file changed by hand) is replaced by the matrix
// of that rank the draws take from it, said with the matrix; one that is
// no covariance matrix stops the run.
void take_best_point();

// given_block: where the values drawn from stand, for the messages:
// "VARIANCE block", or with -c the best point file.
std::string given_block();

// survey_subjects: one reading of the data file, writing nothing, for the
// refusals that turn on its records, and only where one can: which pairs
// of traits share a residual covariance in some subject (several traits
// outside random regression, w.shared, by the pairs the analysis counts),
// the first subject with two records of one trait at one level of the
// residual's control variable (random regression without RRCRPT0,
// w.one_level_subject) and the first record whose weight leaves it no
// residual variance (w.weightless).  Subjects are grouped, numbered and
// their records counted as the coding pass does.
void survey_subjects(SimRun& w, DataPass& pass);

// simdata_lines: the lines of one simulated data set as the first data
// pass counted the records: those it used and those of the analysed traits
// it passed over (a lower estimate where it passed over a one-line record
// for a covariable of 0 to be ignored).
std::int64_t simdata_lines();

// gather_sim: the data file read once; every subject with usable records
// is written to "recoded5.bin", whatever its code, and the pass finds
// whether all subjects share one pattern of records per trait.
void gather_sim(SimRun& w, DataPass& pass);

// set_sigres_muv: the residual (w.sige) and PEQ (w.sigr) covariance
// matrices at trait positions, full storage.  A residual covariance that
// no subject's records share (w.shared) is in no draw: it is zero, as the
// analysis starts it.
void set_sigres_muv(SimRun& w);

// set_sigres_rreg: the residual matrix of every step of a random
// regression's residual classes into residualvars.eevec (a DIA matrix
// from its variances).  A covariance that links no records of a class
// holding records (residual_element_held) is in no draw: it is zero, as
// the analysis starts it.
void set_sigres_rreg();

// check_draw_matrices: every matrix the run draws from, before the seeds
// are taken and before any data set is written: the residual matrix
// (w.sige) or each residual class (residualvars.eevec), and with -c each
// random effect's matrix of "BestPoint" (check_effect_draws; those of the
// VARIANCE blocks check_simulation judged before the pedigree stage).  A
// matrix that the analysis refuses as a start stops the run with the
// analysis's report of it; one that the analysis would mend (a pivot it
// raises to 0.01) but the draws cannot factor (a pivot below w.zz) stops
// with a report that names the matrix and the pivot: the data follow the
// values given, never mended ones.
// Reads: model, numbers.small, residualvars, runresults.start_from_best.
void check_draw_matrices(const SimRun& w);

// check_effect_draws: the judgement of check_draw_matrices for each random
// effect's matrix of model.cov (a PEQ matrix with the covariances the
// analysis holds at zero taken as zero), zz the pivot limit of the draws'
// factor (draw_pivot_limit).  A start of higher rank than its effect's
// reduced-rank fit stops as the other runs at the starting values do
// (check_start_rank).  Turns on the parameter file (or "BestPoint") alone.
void check_effect_draws(double zz);

// draw_pivot_limit: the smallest pivot of every factor the draws take,
// 0.001 numbers.zero.
double draw_pivot_limit();

// check_rr_levels: the subject the survey found with two records of one
// trait at one level of the residual's control variable, whose residuals
// are one and the same without RRCRPT0 so that no draw is possible, stops
// the run as the analysis does, naming the animal by its code and the
// rank of its residual matrix.
void check_rr_levels(SimRun& w);

// check_record_weights: the record the survey found whose weights leave
// it no positive residual variance stops the run, naming it.
void check_record_weights(const SimRun& w);

// ---- the random effects (simeffects.cpp) --------------------------------------------------

// plan_randeffs: how the levels of every random effect are drawn
// (w.draws), before the seeds are taken.
void plan_randeffs(SimRun& w);

// sample_randeffs: new values of every level of every random effect
// (w.rrvec) and the empirical covariance matrix of the draws (w.simcov).
void sample_randeffs(SimRun& w);

// ---- the records (simrecords.cpp) ---------------------------------------------------------

// record_weight: the weight of trait q's observation in rec; false when
// its residual variance would not be positive (SD-M weights, MACE with a
// variance of 0), f then the factor of the residual variance.
bool record_weight(int q, const DataRecord& rec, RecordWeight& rw, double& f);

// at_one_level: whether observations o and o2 of subject s are of one
// trait at one level of the residual's control variable.
bool at_one_level(const SimRun& w, const CodedSubject& s, int o, int o2);

// rr_sigres: the residual matrix of the subject's records (w.sigres,
// half-stored) from the measurement-error classes; the pairs of records of
// one trait at one level that it does not take as independent (without
// RRCRPT0) into same.
void rr_sigres(SimRun& w, const CodedSubject& s, int& same);

// makedata_muv, makedata_rreg: the next subject's residuals drawn jointly
// and its records written (held, with social effects), in step with the
// data file; outside random regression and in random regression.
void makedata_muv(SimRun& w, DataPass& pass, const CodedSubject& s, std::vector<double>& items);
void makedata_rreg(SimRun& w, DataPass& pass, const CodedSubject& s, std::vector<double>& items);

// finish_records: the records after the last subject's, each one the
// analysis leaves out, given their lines (held, with social effects).
void finish_records(SimRun& w, DataPass& pass, std::vector<double>& items);

// make_social: each held record loses its own social value and gains the
// values of its group mates at its own level of the control variable,
// times the dilution multiplier of its group's size that the assembly
// gives them (get_dilution).
void make_social(SimRun& w, std::vector<double>& items);

}  // namespace zl::simulate_data_detail

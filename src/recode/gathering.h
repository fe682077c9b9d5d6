// A subject's records gathered from the data file into datavecs: the
// form of the gathering, the subject being gathered, and the covariable
// values of a record.  The recoding pass (recodedata) and the full-model
// recoding of the EM rounds (em/recodefull) gather through these.
#pragma once

#include <cstdint>
#include <functional>

#include "state/arrays.h"
#include "state/model_record.h"

namespace zl {

class DataPass;
class DataRecord;

// What a recoding pass reads of each data record besides its traits, effect
// codes, covariables, control variables and weights.  The recoding of the
// model reads all that the model fits; the full-model recoding of the EM
// rounds of reduced-rank analyses (em/recodefull) reads none of it.
struct GatherForm {
  bool all_traits = false;        // equal models: one data line carries every trait
  bool genetic_groups = false;    // the group shares of the subject's animal (when groups are fitted)
  bool snp_first = false;         // the SNP covariables before the others
  bool social = false;            // the record's social group (datavecs.igroup)
  bool time_var = false;          // its time-variable level (residualvars.iitime, jjtime)
  bool sirdam = false;            // records carry a second weight
  bool clear_levels = false;      // fixed and random levels cleared at each new subject
};

// A subject being gathered from the data file into datavecs: the record
// columns so far, the observations per trait, the fixed-effect levels of
// each column and, with time_var, the time level and trait of each column.
struct SubjectGather {
  GatherForm form;
  int kk = 0;
  Arr1<std::int32_t> mark;        // (q): observations of trait q
  Arr2<std::int32_t> ifix;        // (i, column): level of fixed effect i
  Arr2<std::int32_t> jjtime;      // (column, 1) time code, (column, 2) trait
  Arr2<CovOption> rn_opt;         // (i, q): covariance option of random effect i of trait q
};

// gather_record: one data record appended to the subject: its observed
// traits to yvec, ynq and mark (each times the record's weight when the
// weights are applied before the analysis), then the record's random-effect levels
// (iraand), fixed levels, covariables, control variables, weights and what
// the form asks, in one column, or in a column for each observed trait
// when one line carries several (all_traits), so that every pass reads
// record o from column o.  A record observing none of its traits is passed over
// unless all_traits.  A code not in its table ends the run (not_found), as
// do group shares missing for the subject's animal or two animals of one
// subject under genetic groups.
void gather_record(SubjectGather& g, const DataRecord& rec);

// order_by_trait: the gathered columns of the subject (observations,
// levels, covariables, control variables, weights, social groups, times)
// put in the order every later pass numbers a subject's records in: trait
// by trait, and within a trait in the order of the data lines.  A subject
// gathered from lines that hold several traits arrives line by line; the
// residual covariance matrices of its combination (and the same records
// written one line per trait) take them trait by trait.  Nothing changes
// when the columns are in that order already.
void order_by_trait(SubjectGather& g);

// gather_subjects: the records of the pass gathered into subjects, each
// run of consecutive records with one subject identity (a trait without a
// subject column makes every record a subject of its own); write_subject
// is called for each, and once for an empty file.  With several traits on
// one line (form.all_traits) each subject is put in trait order first
// (order_by_trait).
void gather_subjects(DataPass& pass, SubjectGather& g, const std::function<void()>& write_subject);

// accum_covarvec: xcov(., kk) and icov(., kk) of datavecs from the
// covariables of trait iq in record rec; accum_covarsnp: the same with the
// SNP covariables first.
void accum_covarvec(int iq, int kk, const DataRecord& rec);
void accum_covarsnp(int iq, int kk, const DataRecord& rec);

// get_mmcov: equation before the first coefficient of covariable icov of
// trait iq for this record (nested: the block of its level).
std::int32_t get_mmcov(int icov, int iq, const DataRecord& rec);

// get_nest_codes: ii the data column of the nesting effect, ll the
// nesting effect (+ fixed, - extra), jj its level in this record (0 when
// not nested).  A code not in its table ends the run.
void get_nest_codes(const DataRecord& rec, int icov, int iq, int& ii, int& ll, std::int32_t& jj);

}  // namespace zl

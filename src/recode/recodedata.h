// The recoding pass: the data file read once, subject by subject, into the
// recoded data files (see recfiles.h), with the equation numbers of every
// record, the covariable basis values and the trait combinations.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

class DataRecord;

// data_recode (stage): reads the model records, the code tables, the start
// arrays of the numbering and the data file; writes "recoded1.bin" and
// "recoded2.bin" and sets numbers.neff, meff, mreg, maxnr, maxnrgg,
// nsubject and the combinations.  Stops on a code not in its table and on
// the combinations of features not implemented.
void data_recode();

// recode: turns the current subject (kkk gathered record columns, fixed
// levels ifix(i, r), random levels datavecs.iraand, records per trait
// mark(q)) into equation numbers with the start arrays given, builds its
// sorted equation list jvec, replaces the numbers in ieqnr by positions in
// it, finds its combination, writes it on units iun1/iun2 and counts it.
// maxnr keeps the longest equation list.  neq_mean: the equations of the
// trait means of the numbering written (mmequations.neq_mean when null).
void recode(bool prince, int kkk, const Arr1<std::int32_t>& mark, const Arr1<int>& kxfit,
            const Arr2<std::int32_t>& ifix, int iun1, int iun2, std::int32_t& maxnr,
            const Arr2<std::int32_t>& fx_start, const Arr1<std::int32_t>& rn_start,
            const Arr1<std::int32_t>* neq_mean = nullptr);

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

// dpositions: numbers.meff, the per-record work arrays of ddvecs and the
// positions kkst of the random-effect blocks; one screen line per trait.
void dpositions();

}  // namespace zl

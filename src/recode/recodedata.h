// The recoding pass: the data file read once, subject by subject, into the
// recoded data files (see recfiles.h), with the equation numbers of every
// record, the covariable basis values and the trait combinations; a
// subject's records are gathered through gathering.h.
#pragma once

#include <cstdint>

#include "state/arrays.h"

namespace zl {

// alloc_subject_residual: ddvecs.zig and llzig (mobs x mobs, the
// residual matrix of one written subject's records and its flags), unless
// allocated; a failure stops the run through residual_room_stop, naming
// the subject with most records.
void alloc_subject_residual(int mobs);

// data_recode (stage): reads the model records, the code tables, the start
// arrays of the numbering and the data file; writes "recoded1.bin" and
// "recoded2.bin" and sets numbers.neff, meff, mreg, maxnr, maxnrgg,
// nsubject, mobs_recoded, ddvecs.zig and llzig (alloc_subject_residual),
// the combinations and the rows of random effects the records
// reach at each level (relatedrows.reached, reachedrows.h).  Stops on a
// code not in its table and on the combinations of features not
// implemented.
void data_recode();

// recode: turns the current subject (kkk gathered record columns, fixed
// levels ifix(i, r), random levels datavecs.iraand, records per trait
// mark(q)) into equation numbers with the start arrays given, builds its
// sorted equation list jvec, replaces the numbers in ieqnr by positions in
// it, finds its combination, writes it on units iun1/iun2 and counts it
// (numbers.nsubject, mobs_recoded).  A subject of more than 64 records
// whose residual matrix is diagonal whatever the point (its records all of
// one trait, no PEQ effect; not in random regressions and SNP runs) is
// written record by record, each a subject of its own; so is a shorter
// one whose combination the room of the combinations of such subjects
// (combinations.mxwhole, beyond the mxcombi of all others) has no place
// for.  written (when given)
// is called after each subject written, with its equation list in
// datavecs.  maxnr keeps the longest equation list.  neq_mean: the equations of the trait means of the
// numbering written (mmequations.neq_mean when null).
void recode(bool prince, int kkk, const Arr1<std::int32_t>& mark, const Arr1<int>& kxfit,
            const Arr2<std::int32_t>& ifix, int iun1, int iun2, std::int32_t& maxnr,
            const Arr2<std::int32_t>& fx_start, const Arr1<std::int32_t>& rn_start,
            const Arr1<std::int32_t>* neq_mean = nullptr, void (*written)() = nullptr);

// dpositions: numbers.meff, the per-record work arrays of ddvecs (zig and
// llzig once the subjects are written: numbers.mobs_recoded) and the
// positions kkst of the random-effect blocks; one screen line per trait.
void dpositions();

}  // namespace zl

// The shrinkage target of the COVARM and CORREL penalties, its file
// "PenTargetMatrix", and the conditioning of the starting matrices of a
// penalised analysis.
#pragma once

namespace zl {

// make_starget: the target as the phenotypic covariance matrix, the sum of
// the model's covariance matrices in model.cov (residual left out in
// random regression; as correlations under CORREL), into
// penalties.pentarget and the target file.  With penalties.best2phen the
// matrices come from "BestPoint" (the run of the target only, which reads
// it as a --best run does and reports verbosely).
// Reads:  model.cov, kkfit, krandom, numbers, options, penalties.
// Writes: numbers.mfit (the largest order), penalties.pentarget, the file.
// Stops:  matrices of unequal order; a target that is not positive
//         definite (nothing written).
void make_starget();

// get_pentarget: makes the target available before penalised analyses:
// computed from the current matrices once an unpenalised analysis has run
// (or with PHENV), else read from the target file and checked.
// Reads:  penalties, filenames.ptargetfile, numbers.mfit.
// Writes: penalties.pentarget (and what make_starget writes).
// Stops:  missing or unreadable file, a target that fails the check.
void get_pentarget();

// check_rgstart: shrinks the correlations of each penalised starting
// matrix whose smallest correlation eigenvalue is below 0.01 towards their
// mean, variances kept, and rebuilds the parameter vector.
// Reads/writes: model.cov, estimates (through covs2parvec).
void check_rgstart();

}  // namespace zl

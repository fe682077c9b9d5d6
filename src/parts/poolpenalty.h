// The penalty of penalised pooling and its shrinkage target.
#pragma once

namespace zl {

// addpen_likep: adds ptune * P to fvalue for the matrices of the point in
// plpool.sigall (residual included):
//  "CANEIG": the centred sums of squares of the canonical eigenvalues of
//            every matrix with respect to their sum (bounded to [small,
//            1 - small], as logarithms for "LOGARITH", and of log(1 - l)
//            with bothlogs); without random effects the residual's own
//            eigenvalues;
//  "COVARM": sum over k of log|Sigma_k| + tr(Sigma_k^-1 T);
//  "CORREL": the same for the correlation matrices.
// Reads: penalties, plpool.sigall, model.kkfit, numbers.  Stops only on the
//        services' failures (a variance product below zero).
void addpen_likep(double& fvalue);

// get_ppentarget: the shrinkage target T of "COVARM" and "CORREL" into
// penalties.pentarget: read from "PenTargetMatrix" (upper triangle row by
// row, any spacing), or with MAKETAR the sum of the unpenalised pooled
// matrices (plpool.sig), as correlations for "CORREL"; then checked
// (check_pentarget).
// Stops: no target file, too few numbers in it, MAKETAR with matrices of
//        different orders, a target that fails the check.
void get_ppentarget();

}  // namespace zl

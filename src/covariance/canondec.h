// Canonical decomposition of a pair of covariance matrices, G = T L T' and
// E = T (I - L) T', L the diagonal of canonical eigenvalues: the
// parameterisation of penalised runs with a penalty on those eigenvalues.
#pragma once

#include <string>

#include "state/arrays.h"

namespace zl {

// Scale of the eigenvalue parameters (penalties.can_form), decoded once.
enum class CanScale { Original, Logarith, Logistic, None };
CanScale can_scale(const std::string& can_form);

// dlambda: derivative of an eigenvalue lam with respect to its parameter
// on the scale (0 when the scale holds no eigenvalues).
double dlambda(CanScale scale, double lam);

// get_caneig: decomposes the half-stored matrices hfghat (G) and hfehat (E)
// of order mfit.  hh (mfit x mfit, leading dimension mfit) receives T with
// T T' = G + E, caneig(1..mfit) the eigenvalues of G relative to G + E in
// descending order, bounded to [ceig_min, ceig_max].  The decomposition is
// of G + E and G scaled to the unit diagonal of G + E, whose eigenvalues
// below eigzer are raised to it; each column of T has a diagonal element
// that is not negative.  So a trait in other units changes its row of T
// by its units and nothing else.
void get_caneig(int mfit, const double* hfghat, const double* hfehat, double* hh, double* caneig);

// covs2canon: the canonical block of the parameter vector from the starting
// matrices in model.cov (random effect 1 and the residual, or random
// effects 1 and 2 in random regression), its names and penalties.caneig;
// sets estimates.npreres.  Ends the run with a message when the model
// cannot carry the decomposition (random regression with one random
// effect, a matrix of the pair of lower order than mfit).
void covs2canon();

// parvec2canon: decodes the canonical block of parvec.  caneig(1..mfit) the
// eigenvalues; lambg, lambe, tt (mfit x mfit, leading dimension mfit) the
// diagonal matrices L and I - L and T.  An eigenvalue just outside its
// bounds is clamped and written back into parvec; one clearly out of range
// sets invalid (unless options.override_invalid), with lambg, lambe and tt
// all zero.
void parvec2canon(const std::string& can_form, Arr1<double>& parvec, Arr1<double>& caneig, double* lambg,
                  double* lambe, double* tt, bool& invalid);

// canon_covs: the covariance matrix of matrix irand of the canonical pair
// at parvec: T L T' for the first random effect, T (I - L) T' for the
// residual (or the second random effect of random regression), in the
// leading mfit x mfit block of vv (lfit x lfit, all of it written).  Sets
// invalid for a point whose eigenvalues are clearly out of range.
void canon_covs(int irand, Arr1<double>& parvec, int lfit, double* vv, bool& invalid);

}  // namespace zl

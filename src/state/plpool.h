// Pooling of part estimates by penalised likelihood (run option --pool):
// the pseudo design, the part estimates, the matrices of the point being
// evaluated and the estimates of every run of the pooling series.
//
// Indices: p a part (1..itsum.nfiles), k a covariance matrix (0 the
// residual, 1..krand the random effects), t a parameter, r a run of the
// series (0 unpenalised, 1..npenal the tuning factors).  Sizes: mfit the
// largest order of fit, mobs = mfit * nfam, krand1 = krand + 1 (0 without
// random effects).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "state/arrays.h"

namespace zl {

// Work storage of one evaluation of the pooled likelihood, sized once per
// run (pool_work_size in parts/poollike.h), so that the searches, which
// evaluate the likelihood some 10^5 times, allocate nothing per call.
struct PoolWork {
  int mfit = 0;                // leading dimension of the trait-level matrices
  int mobs = 0;                // leading dimension of the pseudo-family matrices
  std::vector<double> e, g, c;              // mfit x mfit: E, G and C of the current part
  std::vector<double> v[3], h[3];           // mfit x mfit: V and H of each stratum
  std::vector<double> vfam, hfam;           // mobs x mobs: V and H of a pseudo family
  std::vector<double> chol;                 // max(mfit, mobs)^2: a factor or an inverse
  std::vector<double> lfac;                 // mfit x mfit x (krand+1): Cholesky factor of each matrix
  std::vector<double> half;                 // mfit(mfit+1)/2: one half-stored matrix
  std::vector<double> eig, vv;              // mfit, mfit x mfit: eigenvalues, eigenvectors
};

// Work of the derivative pass of one part (parts/poolderivs.h), kept
// between calls.
struct PoolDerivWork {
  std::vector<int> block_mat;     // matrix of each basis block
  std::vector<double> qq;         // V^-1 D_b, the non-zero columns of each basis element
  std::vector<double> g, h;       // per basis element; nb x nb
  std::vector<double> coef;       // coefficient matrix of each block in the stratum
  std::vector<int> touch;         // parameters touching the part
  std::vector<double> st, zt;     // their S_t per basis element, and H S_t
};

struct PlPool {
  // ---- the pseudo design (POOL block, design set-up) -------------------------
  std::string pseudoped = "       ";  // "pathalf", "fullsib", "userdef", "family7", "bondari",
                                      // "famil11", "famil17" or "nonenon"
  bool pseuped_set = false;      // the POOL block gave a PSEUPED line; cleared by --pool
  bool pseuped_inbuilt = false;  // the design is a built-in family
  int ires = 0;                  // matrix of the residual (always 0)
  int igen = 0;                  // random effect of the direct additive genetic role, -1 none
  int icsq = 0;                  // ... of the common environmental role, -1 none
  int imat = 0;                  // ... of the maternal additive genetic role, -1 none
  int lsire = 0;                 // pseudo sires, or families of the family designs
  int ldam = 0;                  // dams per sire (full-sib design)
  int lpro = 0;                  // progeny per sire (half-sib) or per dam (full-sib)
  int nfam = 0;                  // members of one pseudo family
  int nff = 0;                   // nfam (nfam + 1) / 2
  int ll = 0;                    // strata of the design (1, 2 or 3)
  Arr1<int> kqvec;               // 0..krand: covariance matrix at each position of the family sum
  Arr2<double> pseucov;          // (1..nff, 0..krand): half-stored coefficient matrix of each matrix
  // Covariance option a code line of the POOL block gives each random
  // effect (1..krand, blank for none).  The block is read before the model
  // mapping sizes model.kovrnd, so the design set-up carries them over.
  Arr1<std::string> kovcode;

  // ---- settings (POOL block) ---------------------------------------------------
  bool part_singlin = false;     // the part estimates come from the one file named by SINGLE
  bool make_pentarget = false;   // MAKETAR: build the shrinkage target from the estimates
  bool part_derivs = false;      // the pooled likelihood also forms its derivatives
  double part_small = 1e-4;      // lower limit of the eigenvalues of the pooled matrices, on the traits' units
  // Convergence criterion of the rounds: DELTAL; the POOL block sets its
  // default 5e-5 when it begins, so a pooling run without a POOL block has
  // 0 and its rounds end only at their limit.
  double part_deltal = 0.0;

  // ---- degrees of freedom of the strata (rounds of maximisation) ---------------
  double dfw = 0.0, dfc = 0.0, dfb = 0.0;  // within, between dams within sires, between sires (or single)
  Arr1<double> dfvec;                      // 1..ll: the same in stratum order

  // ---- the part estimates --------------------------------------------------------
  Arr2<int> itr;                 // (0..mfit, p): itr(0,p) traits of part p, itr(1..,p) their numbers
  Arr4<double> pcovs;            // (mfit, mfit, 0..krand, p): matrix k of part p, part's trait order
  Arr2<int> partpairs;           // (mfit, mfit): the parts that hold both traits (a trait: the parts that hold it)
  // Covariances (k, i, j), i < j, of random effect k that every part
  // holding both rows has at exactly 0: a part analysis holds such a
  // covariance at zero for want of information, and pooling holds it too.
  std::vector<std::array<int, 3>> partheld;

  // ---- the point and the runs ------------------------------------------------------
  int krand1 = 0;                // krand + 1, or 0 without random effects
  Arr3<double> sigall;           // (mfit, mfit, 0..krand): full matrices of the point being evaluated
  Arr3<double> sig;              // (mfit, mfit, 0..krand): pooled estimates of the current run, floored
  Arr4<double> zig;              // (mfit, mfit, 0..krand1, 0..npenal): estimates of every run
  Arr3<double> eigall;           // (mfit, 0..krand, 0..npenal): eigenvalues of every matrix and run
  Arr2<double> pvbar;            // (mfit, 0..krand): mean over parts of each variance
  // 1..mfit: the unit of each trait (row) of the pooled matrices, a power
  // of two (1 near unit scale; set_pool_units).  The eigenvalue floor
  // part_small and the factor-diagonal bound hold on these units.
  Arr1<double> unit;
  Arr1<double> fnorm;            // 1..npenal: summed Frobenius distance to the unpenalised estimates
  Arr1<double> fnormp;           // 1..npenal: the same for the phenotypic matrix

  // ---- derivatives (scoring) -----------------------------------------------------
  Arr3<double> der1sig;          // (mfit, mfit, nparm): dSigma / d theta_t of the point
  Arr1<int> qqall0;              // 1..nparm: parameter t does not touch the current part

  PoolWork work;
  PoolDerivWork dwork;
};

inline PlPool plpool;

}  // namespace zl

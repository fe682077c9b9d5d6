// Run switches: set by defaults, run options and the parameter file, read
// everywhere.  The start values here are those of a new run before the
// option defaults are applied.
#pragma once

namespace zl {

struct Options {
  bool verbose = false;
  bool verbose2 = false;
  bool terse = false;
  bool details = false;
  bool silent = false;
  bool quapponly = false;
  bool auxiliary = false;
  bool printsols = false;
  bool accuracy = false;
  bool continew = false;
  bool selfing = false;
  bool legendre = false;
  bool nologdiags = false;
  bool mmmposdef = false;
  bool wide_output = false;
  bool wider = false;
  bool force_chol = false;
  bool simulonly = false;
  bool bestonly = false;
  bool print_times = false;
  bool setup_only = false;
  bool bluponly = false;
  bool voran = false;
  bool pseudofix = false;
  bool setuplrg = false;
  bool noprune = false;
  bool emai = false;
  bool invertonly = false;
  bool solvitonly = false;
  bool s1step = false;
  bool pedpreproc = false;
  bool datpreproc = false;
  bool weighted = false;
  bool sweetfa = false;
  bool recoded = false;
  bool optim_ai = false;
  bool ampaired = false;
  bool repeatedtrue = false;
  bool search_may = false;
  bool reconset = false;
  bool daredevil = false;
  bool canrreg = false;
  bool override_invalid = false;
  bool superai = false;
  bool limit_rrc = false;
  bool choosezhz = false;
  bool runopar = false;
  bool readaipars = false;
  bool writemme = false;
  bool reduce_peds = false;
  bool itsumcov = false;
  bool penpool = false;
  bool poolcovs = false;
  bool minpar = false;
  bool bivarsplits = false;
  bool semipar = false;
  bool dense_mme = false;
  bool fixvariances = false;
  bool quaasnrm = false;
  bool batchrun = false;
  bool fa_model = false;
  bool clones = false;
  bool meuwissen = false;
  bool siremodel = false;
  bool penalize = false;
  bool derfree_set = false;
  bool loglikeonly = false;
  bool aisample_only = false;
  bool carry_tvar = false;
  bool snpout = false;
  bool snipit = false;
  bool socialint = false;
  bool skiplsq = false;
  bool validateonly = false;
  bool nreconly = false;
  bool strict_ai = true;
  bool switch_ai = true;
  bool aireml = true;
  bool reconstruct = true;
  bool superainew = true;
  bool allow_tweak = true;
  bool ycenter = true;
  bool supernode = true;
  bool supernode2 = true;
  bool emalgorithm = true;
  bool pxem = true;
  bool pxai = true;
  bool pxai_set = false;
  bool simulform = false;
  bool singlemat = false;
  bool samplechols = false;
  bool principal = false;
  bool randreg = false;
  bool sigam = false;
  bool comment = false;
  bool pedigrees = false;
  bool equal_model = false;

  // ---- set by the parameter file reader ------------------------------------
  bool siremgd = false;    // sire and maternal grand-sire model
  bool nestedcov = false;
  bool startfile = false;  // a STA line names a starting-values file

  // ---- model mapping ---------------------------------------------------------
  bool bsplines = false;   // some covariable has a B-spline basis

};

inline Options options;

}  // namespace zl

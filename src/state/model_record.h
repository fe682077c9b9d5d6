// The model description read from the parameter file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/arrays.h"

namespace zl {

// ---- text codes of the model, decoded ----------------------------------------
// The model keeps its options as the texts the parameter file gave; a pass
// over records or animals decodes the ones it needs before its loop, so no
// loop compares texts.

// Covariance option of a random effect or matrix (covrand, kovrnd).
enum class CovOption { Other, Ide, Nrm, Sex, Gin, Peq };

inline CovOption cov_option(std::string_view opt) {
  while (!opt.empty() && opt.back() == ' ') opt.remove_suffix(1);
  while (!opt.empty() && opt.front() == ' ') opt.remove_prefix(1);
  if (opt == "NRM") return CovOption::Nrm;
  if (opt == "SEX") return CovOption::Sex;
  if (opt == "IDE") return CovOption::Ide;
  if (opt == "GIN") return CovOption::Gin;
  if (opt == "PEQ") return CovOption::Peq;
  return CovOption::Other;
}

// A relationship matrix from the pedigree stands behind the effect.
inline bool pedigree_based(CovOption c) { return c == CovOption::Nrm || c == CovOption::Sex; }

// Treatment of a covariable value of zero (covzer): "FIT" fits it, "IGN"
// passes the record over, blank makes it an error; the first three
// characters count.
enum class ZeroCov { Error, Fit, Ign };

inline ZeroCov zero_cov(std::string_view z) {
  if (z.size() >= 3 && z.substr(0, 3) == "FIT") return ZeroCov::Fit;
  if (z.size() >= 3 && z.substr(0, 3) == "IGN") return ZeroCov::Ign;
  return ZeroCov::Error;
}

// Residual structure of a random regression analysis (rr_resvar).
enum class ResStructure { Other, Hom, Het, Ind, Fun };

inline ResStructure res_structure(std::string_view s) {
  if (s == "HOM") return ResStructure::Hom;
  if (s == "HET") return ResStructure::Het;
  if (s == "IND") return ResStructure::Ind;
  if (s == "FUN") return ResStructure::Fun;
  return ResStructure::Other;
}

struct Model {
  int subset_type = 2;
  int anal_type = 0;
  std::string analysis;       // analysis type as given
  std::string runopline;      // run-option line of the parameter file (88 characters)
  std::string commentline;    // comment shown in output headers (75 characters)

  // ---- model description from the parameter file reader ------------------
  // Names are kept without trailing blanks and cut to 20 characters.
  std::string bnalysis;                                 // "UNI", "MUV", "RR1", "MRR" or "SPE"
  Arr1<std::string> trait;                              // 1..nq: trait names
  Arr1<int> mean;                                       // 1..nq: an overall mean is fitted
  Arr1<int> subject_set;                                // 1..nq: a subject column is named
  Arr1<std::string> subjname{"subjname", 1, 42};        // subject column of each trait
  Arr2<std::string> fixed{"fixed", 1, 29, 1, 42};       // fixed effects per trait
  Arr2<std::string> covar{"covar", 1, 19, 1, 42};       // covariable terms as written
  Arr2<std::string> covcov{"covcov", 1, 19, 1, 42, "XXX"};  // option of a semi-parametric covariable
  Arr2<std::string> random{"random", 1, 7, 1, 42};      // random effects as written
  Arr2<std::string> covrand{"covrand", 1, 7, 1, 42};    // their covariance options
  Arr2<std::string> extra{"extra", 1, 9, 1, 42};        // extra effects
  Arr2<std::string> rricontrol{"rricontr", 1, 4, 1, 42};  // RR control variables per trait
  Arr1<std::string> rrcontrol{"rrcontro", 1, 4};        // distinct RR control variables
  Arr2<int> varset{"varset", 1, 7, 1, 42};              // random effect i of trait q has a matrix
  Arr2<int> iqrun{"iqrun", 1, 42, 1, 7};
  Arr2<int> jqrun{"jqrun", 1, 42, 1, 7};
  // One entry per covariance matrix, 0 (residual) to numbers.mrand.
  Arr1<int> kkfit;                // order
  Arr1<int> krfit;                // rank fitted
  Arr2<double> cov;               // starting values, one half-stored matrix per column
  // The relative rounding of the starting values as the parameter file
  // writes them, per matrix: the largest over its values other than 0 of
  // half a unit in the last digit written over the value (0.5e-4 / 24.7468
  // for "24.7468"); 0 where no value was written (IDE, NOS, STARTING).
  Arr1<double> covround;
  Arr1<std::string> krandom;      // name of the matrix
  Arr1<int> diagonal;             // DIA option
  Arr1<int> identity;             // IDE option
  Arr1<int> nostart;              // NOS option
  // Residual of a random regression analysis.
  std::string rr_resvar;          // "HOM", "HET", "IND" or "FUN"
  int rr_resteps = 1;             // residual matrices (classes)
  std::string me_control;         // control variable that defines the classes
  Arr2<int> me_range;             // 1..2 x 1..rr_resteps: range of each HET class
  Arr2<std::string> covzer{"covzer", 1, 19, 1, 42};  // "FIT", "IGN" or blank per covariable

  // ---- model mapping: covariables, random effects and their matrices -------
  Arr1<int> ngeneff;              // 1..nq: genetic random effects (NRM or SEX) of the trait
  Arr2<int> nreg;                 // mcov by nq: last coefficient of covariable i
  Arr2<int> nreg0;                // mcov by nq: first coefficient, 0 with intercept, else 1
  Arr2<int> covdegree;            // mcov by nq: degree of a B-spline covariable
  Arr2<int> kfitrnd;              // mrand by nq: order of fit of an RR effect
  Arr2<int> irtype;               // mrand by nq: RR basis code (0 POL, 1 LEG, 2 BSP, 4 EIG, 8 ONE, 9 USR, -1 IDE)
  Arr2<int> spldegree;            // mrand by nq: spline degree (BSP) or EIG number
  Arr2<int> irmeta;               // 0..mrand by nq: control variable of an RR effect (row 0 the residual)
  Arr2<int> jrmeta;               // mmeta by nq: random effect that uses control variable j
  Arr1<int> kkmeta;               // 0..krand: control variable of each matrix (0: ME variances)
  Arr1<int> rrtype;               // 1..krand: basis code of the matrix's effect
  Arr1<int> rrdegree;             // 1..krand: its degree
  Arr1<int> mrrfit;               // 1..mmeta: largest order of fit on control variable j
  Arr2<int> ksfit;                // krand by nq: order of fit of matrix k's effect for trait q
  Arr2<int> kzfit;                // mrand by nq: orders of fit of the effects of a pair
  Arr2<int> kranno;               // krand by nq: position of matrix k's effect in trait q (-i: covariable i), 0 none
  Arr1<std::string> kovrnd;       // 1..krand: covariance option of matrix k
  Arr2<int> nranno;               // mrand by nq: matrix of random effect i of trait q
  Arr1<int> nnq;                  // 1..krand: traits the (first) effect of matrix k is fitted for
  Arr1<int> ksigam;               // 1..krand+2: matrix k belongs to a pair of effects
  Arr2<int> kqrun;                // 1..2nq by 0..krand+2: traits of matrix k in the order found
  Arr1<int> semiprnd;             // 1..krand: random part of a semi-parametric covariable
  Arr1<int> semipno;              // 1..krand
  Arr2<int> mark_sigam;           // mrand by nq: 1 first, 2 second effect of a pair, -1 none
  Arr2<int> kranno2;              // krand by nq: as kranno, nranno, nnq for the second
  Arr2<int> nranno2;              // mrand by nq     effect of a pair
  Arr1<int> nnq2;                 // 1..krand
  Arr2<int> add_sigam;            // mrand by nq: rows of the joint matrix taken by the first effect
  Arr1<int> me_runno;             // measurement-error class of each level of the control variable
  Arr1<int> me_nlevels;           // 1..rr_resteps: levels of the control variable in each class (0: no record)
  Arr2<int> me_ntrait;            // rr_resteps by nq: of those, the levels with records of the trait
  Arr2<std::int64_t> me_npair;    // rr_resteps by nq*(nq+1)/2 (ihmssf(i, j), i < j): the animals' values
                                  // of the control variable in the class with records of both traits
};

inline Model model;

// Random effect k is fitted with the X-linked relationship matrix: asked
// of the options as the parameter file gave them (covrand), since its own
// option (kovrnd) reads "NRM" once its inverse is built.
inline bool xlinked_effect(int k) {
  if (!model.kranno.allocated()) return false;
  for (int q = model.kranno.lo2(); q <= model.kranno.hi2(); ++q) {
    const int jr = value_or_zero(model.kranno, k, q);
    if (jr > 0 && cov_option(model.covrand(jr, q)) == CovOption::Sex) return true;
  }
  return false;
}

}  // namespace zl

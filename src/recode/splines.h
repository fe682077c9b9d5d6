// Covariable value lists and the B-spline bases of covariables, tabulated
// at the distinct integer codes of a covariable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/levels.h"

namespace zl {

class DataPass;

// collect_covalues: for every covariable of every trait the ascending list
// of the distinct values it takes, each rounded to the nearest integer,
// into covmeans.  Called by the first data pass after its own pass: it
// rewinds that pass and reads it again.  Does nothing without covariables.
void collect_covalues(DataPass& pass);

// covariable_code: the integer code of value x of covariable i of trait q,
// the nearest whole number with halves away from zero; a value beyond the
// range of 4-byte codes stops the run.
std::int32_t covariable_code(double x, int i, int q);

// ---- covariables grouped by name ---------------------------------------------

// covariable_name: the name of covariable i of trait q, its term up to the
// first "(" without trailing blanks.
std::string covariable_name(int i, int q);

// The uses of one covariable name: its basis code as first met and the
// (covariable, trait) pairs with that code, in model order.
struct CovGroup {
  std::string name;
  std::string type;
  std::vector<std::pair<int, int>> pairs;
};

// All names in order of first appearance (trait by trait, covariable by
// covariable); bad_group >= 0 is the first name met again with another
// basis code (bad_type), whose pair is then left out of its group.
struct CovGroups {
  std::vector<CovGroup> groups;
  int bad_group = -1;
  std::string bad_type;
};
CovGroups covariable_groups();

// union_of_codes: the ascending distinct codes of the value lists
// (covmeans) of all the pairs given.
CodeList union_of_codes(const std::vector<std::pair<int, int>>& pairs);

// ---- B-splines -------------------------------------------------------------------

// setup_bsplines (stage): one B-spline per covariable name with the basis
// "BSP": its degree, number of functions, pairs and codes, knots equally
// spaced over the codes (shown as "FX bspknots: ") and the table of
// function values at every code, into splines; in semi-parametric runs
// also the link semipno of the random parts and their covariance files.
// Reads model, mudmap, means and the value lists of covmeans.  Stops on a
// basis, degree or option that differs between uses of one name, on fewer
// than two knots and on a covariable whose values give a single code.
void setup_bsplines();

// collect_bspvalues: the code list of every B-spline (bsp_nlev,
// bsp_codes) over every (covariable, trait) pair of basis typ that uses
// it, from the value lists of the first data pass.
void collect_bspvalues(const std::string& typ);

// bspknots_uniform: knots[0..mknot-1] for order nord: nknot knots equally
// spaced from xmin to xmax, continued with the same spacing by nord-1
// knots on either side.  nknot must be at least 2.
void bspknots_uniform(double xmin, double xmax, int nord, int nknot, int mknot, double* knots);

// write_knots: the knots on the screen after label, ten to a line.
void write_knots(std::string_view label, const std::vector<double>& knots);

// bspline_basis: b[j-1] = B-spline j of degree ndeg on the knots
// t[0..mknot-1] at x, j = 1..mknot (zero beyond mknot-ndeg), by the
// Cox-de Boor recursion over intervals closed on the left; with degree 0
// a value on the last knot belongs to the last interval.
void bspline_basis(const double* t, int mknot, int ndeg, double x, double* b);

// bspline_coeffs: bspmat(s)(1..mknot, v) for every code v = 1..nlev of
// B-spline s.
void bspline_coeffs(int s, int ndeg, int mknot, int nlev, const double* knots);

// code_runno: the position of code in the ascending list(1..n), by
// bisection; an absent code stops the run with "bspl code not found".
int code_runno(const CodeList& list, std::int64_t n, std::int32_t code);

// bsp_runno: the position of code in the list of B-spline s; an absent
// code stops the run with "bspl code not found".
int bsp_runno(std::int32_t code, int s);

}  // namespace zl

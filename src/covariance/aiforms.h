// The forms of the covariance matrices that "AvInfoParms" records after
// its elements: for each matrix its form, its log-diagonal flag and its
// pivot order, which say what each parameter of the file's information
// matrix is.  A later run reads them instead of taking its own, which may
// pivot differently.
#pragma once

#include <string_view>
#include <vector>

#include "state/estimates_record.h"

namespace zl {

struct AiForms {
  std::vector<ParForm> form;            // 0..krand
  std::vector<int> logs;                // 0..krand: log diagonals
  std::vector<std::vector<int>> order;  // 0..krand: the trait of each pivot position, one block per residual step
};

// parse_form_line: the head of a form line (the form in columns 1-8, the
// log-diagonal flag as T or F, also as .TRUE. or .F.) and its pivot
// entries, at most want of them, appended to order.  A tab counts as a
// blank.  False when the head is no form and flag or an entry is no
// integer.
bool parse_form_line(std::string_view line, int want, ParForm& form, bool& logs, std::vector<int>& order);

// read_ai_forms: the form lines of matrices 0..krand from input unit iun,
// positioned at the first of them, each with nval pivot entries (40 to a
// line, more on the lines that follow); false when one is missing or not
// readable.
bool read_ai_forms(int iun, int krand, int nval, AiForms& f);

// pivot_order_sound: order[0..kk-1] holds every row 1..kk of a matrix of
// order kk once, as a pivot order of an analysis does; a damaged file's
// would address rows the matrix does not have.
bool pivot_order_sound(const int* order, int kk);

// same_forms: f holds the forms, log-diagonal flags and first nval pivot
// entries of estimates (para_form, logdiagonals, index) for matrices
// 0..krand.
bool same_forms(const AiForms& f, int krand, int nval);

// factor_elements: the parameters of the half-stored covariance matrix
// half (order kk) as the factor elements of rank kr in the pivot order
// order (order[r] the trait of pivot position r + 1): for each column i =
// 1..kr the rows j = i..kk (only j = i when diagonal), the diagonal as its
// logarithm with logs.  False when a pivot is not positive: the matrix has
// no such factor.
bool factor_elements(const double* half, int kk, int kr, bool diagonal, const int* order, bool logs,
                     std::vector<double>& out);

}  // namespace zl

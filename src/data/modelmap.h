// What the steps of the model mapping (model2mudmap) share across their
// files: the length of a name, text helpers, the mapping error, the column
// lookup, the copies of trait 1 under one model for all traits, and the
// steps the stage calls.  model.cpp holds the stage and the helpers,
// modelcolumns.cpp the columns of traits, subjects, fixed and extra
// effects, special columns and covariables, modelrandom.cpp those of the
// random effects, modelmatrices.cpp the ties of every covariance matrix to
// its random effects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/arrays.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl::model2mudmap_detail {

constexpr int kName = 20;

// ---- small text helpers --------------------------------------------------------

// part: characters i..j (1-based) of a name, without trailing blanks.
std::string part(std::string_view s, int i, int j);

// char_at: character i (1-based) of a name; a blank beyond its end.
char char_at(std::string_view s, int i);

// same: a and b alike but for trailing blanks.
bool same(std::string_view a, std::string_view b);

// upper3: s with the letters of its first three characters upper-cased.
std::string upper3(std::string s);

// genetic: the covariance option of an effect with a relationship matrix.
bool genetic(const std::string& opt);

// ---- errors ----------------------------------------------------------------------

// model_error: frames the n lines the caller put into errl(2..n+1) and ends
// the run.
[[noreturn]] void model_error(int n);

// model_error1: the mapping error of one line.
[[noreturn]] void model_error1(const std::string& line);

// ---- column lookup -----------------------------------------------------------------

// datposition: column icol of the name aa in the column lists of traits
// iq1..iq2 (first match in trait order), with the trait iq where it was
// found; -9 for the genetic-group effect.  A name that is no column ends the
// run with a mapping error.
void datposition(std::string_view aa, int iq1, int iq2, int& icol, int& iq);

// Declared maximum number of levels of column c of trait q; none declared
// is a mapping error naming the term (the line ends `"?` or `" ?`).
std::int64_t level_check(int c, int q, std::string_view name, bool blank_before_q);

// spline_degree: the degree of a B-spline from its letter ("0", L, Q, C);
// any other character is a mapping error.
int spline_degree(char& cc);

// The integer that stands alone in text; false for anything else (an
// empty text included).
bool read_count(const std::string& text, int& k);

// ---- equal-model copies ------------------------------------------------------------

// With one model for all traits only trait 1 is mapped; its entries are
// copied to the other traits.
template <class T>
void copy_trait1(Arr2<T>& a, int n) {
  if (!options.equal_model) return;
  for (int q = 2; q <= numbers.nq; ++q)
    for (int i = 1; i <= n; ++i) a(i, q) = a(i, 1);
}

template <class T>
void copy_trait1(Arr1<T>& a) {
  if (!options.equal_model) return;
  for (int q = 2; q <= numbers.nq; ++q) a(q) = a(1);
}

// ---- steps ---------------------------------------------------------------------------

extern int kq;  // traits mapped: 1 with one model for all traits, else nq

// modelcolumns.cpp: the sizes and the arrays of the map, then the columns
// of traits and subjects, fixed effects, special columns (time variable,
// social groups, weights), extra effects and covariables.
void map_sizes_and_arrays();
void map_traits_and_subjects();
void map_fixed_effects();
void map_special_columns();
void map_extra_effects();
void map_covariables();

// modelrandom.cpp: the columns of the random effects, their random
// regression terms and control variables.
void map_random_effects();

// modelmatrices.cpp: every covariance matrix tied to its random effects,
// the effect that carries the genetic groups, and the factor-analytic
// structure recognised.
void map_matrices();
// Genetic groups of several traits or in a random regression stop the run.
void check_group_traits();

}  // namespace zl::model2mudmap_detail

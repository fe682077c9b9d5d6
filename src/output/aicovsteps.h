// What the steps of the approximate sampling covariances (approxai_covs)
// share across their files: the readers of the AI files and of the head of
// the best point file (aireads.cpp), and the two routes to the sampling
// covariances of the components (aiinverse.cpp).  apprxaicovs.cpp holds the
// stage with the derived quantities, ainull.cpp what a singular AI matrix
// cannot separate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "covariance/aiforms.h"

namespace zl::approxai_covs_detail {

// ---- the AI files and the head of the best point file (aireads.cpp) ----------

// The first value of the next non-empty line of input unit iun (a line that
// starts with "#" is a heading and is passed over).
bool read_first_value(int iun, double& v);

// The third value of each of the next n lines into a(1..n); the number of
// lines read before a line is missing or its third value is no number or
// lies beyond io::kLargestValue in magnitude, which no information matrix
// holds (n when all are read; out_of_range says which stopped it).
std::int64_t read_elements(int iun, std::int64_t n, double* a, bool& out_of_range);

// Opens an AI file that must exist; a failed opening ends the run.
void open_ai_file(const std::string& name);

// What the best point file says of its point: its log likelihood (first
// value of its first record) and the checksum of its matrices.
struct BestHead {
  double logl = 0.0;
  bool have_sum = false;
  std::uint64_t sum = 0;
};

// best_head: false when the log likelihood cannot be read.
bool best_head(BestHead& b);

// of_best_point: the AI file name, of log L xl, belongs to the point of
// the best point file, by the stamp st that ends "AvInfoParms" where it
// has one; otherwise its matrix is that of another point, and the screen
// and the log say so and what to do.
bool of_best_point(const std::string& name, const BestHead& b, double xl, const AiStamp& st);

// A file without its head (empty, as a run stopped while writing it leaves
// it) or with a short or unreadable element list gives no sampling errors
// at all, and the screen says why.
void no_head(const std::string& name);
void short_file(const std::string& name, std::int64_t got, std::int64_t n, bool out_of_range);

// The information matrix of "AvInfoParms" into ai (half-stored, order
// nparm), with the forms that say what its parameters are, and the log L
// of the file in xl; false (with the screen lines that say why) when the
// file is not that of the best point, or is short or without its forms.
bool read_ai_parms(std::vector<double>& ai, AiForms& forms, double& xl);

// ---- the two routes (aiinverse.cpp) --------------------------------------------

// approxai_covs.approx_svars, covariance-scale route: hess2 = generalised
// inverse of the AI matrix of the covariance components (of the canonical
// parameters, for a canonical block, carried to its components).  dirs:
// the directions of no information of the components (none looked for
// with a canonical block, whose parameters are not the components).
bool approx_cov_scale(std::vector<std::vector<double>>& dirs);

// approxai_covs.approx_svars, parameter-scale route (reduced-rank fits):
// the inverse AI matrix of the parameters carried to the covariance
// components, each the sum of products of two factor elements; dirs: the
// directions of no information of the parameters that move components,
// carried to the components (carry_null_directions: along a ridge of
// equal log L such as a reduced-rank effect beside a diagonal one of the
// same animals).  The
// parameters are those of the forms and pivot orders that "AvInfoParms"
// records: a later run (--best) may pivot otherwise, and its own would
// take the file's information for other elements.
bool approx_par_scale(std::vector<std::vector<double>>& dirs);

}  // namespace zl::approxai_covs_detail

// Random-effect blocks of the mixed model matrix: for every random effect
// A^-1 (x) Sigma^-1, read element by element at every assembly from its
// relationship-inverse file, or from the elements the check of its general
// inverse holds (ginheld.h), with the log determinant.  The blocks go to the store mmm_store gives: the factor
// pattern, or the packed matrix on the dense route.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/binfile.h"
#include "mmm/buildmmm.h"
#include "state/arrays.h"

namespace zl {

// The equations of one random effect: coefficient k of level l is equation
// rn_start + nf (l-1) + k, at row ieqnew of it.
struct BlockEffect {
  int nf = 1;               // coefficients per level (krfit)
  std::int32_t rn_start = 0;
  bool diagonal = false;    // diagonal covariance structure
  bool principal = false;   // reduced rank: the block is aa times the identity
  const Arr1<std::int32_t>& ieqnew;
};

// Where the elements of a block go: put(p, q, v) adds v at element (p, q)
// of a store (p, q > 0; p == q its diagonal) and returns false when the
// store has no place for it.  The factor pattern and the element-wise
// store of the iterative solvers are such places.
class BlockPlace {
 public:
  virtual bool put(std::int64_t p, std::int64_t q, double v) = 0;

 protected:
  ~BlockPlace() = default;
};

// add_block: adds the block of element aa between levels ii and jj of the
// effect into place: zig (mfit x mfit, leading dimension mfit) is
// Sigma^-1 with its flags llzig; iidentity adds zig itself to level ii
// ("IDE").  Rows not in the system receive nothing.  Returns false at the
// first element without a place; what was added before stays.
bool add_block(BlockPlace& place, const BlockEffect& e, std::int64_t ii, std::int64_t jj, double aa,
               const double* zig, const int* llzig, int mfit, bool iidentity);
// The same into the store s; no_place (miss filled) for an element without
// a place.
MmmStatus add_block(MmmStore& s, const BlockEffect& e, std::int64_t ii, std::int64_t jj, double aa,
                    const double* zig, const int* llzig, int mfit, bool iidentity, PlaceMiss& miss);

// add_block_cov: the same for levels ii, jj of a B-spline effect whose
// coefficient positions k = 1..nn carry their levels at equations
// base[k-1] + level.
bool add_block_cov(BlockPlace& place, const Arr1<std::int32_t>& ieqnew, const std::int32_t* base, int nn,
                   std::int64_t ii, std::int64_t jj, double aa, const double* zig, const int* llzig, int mfit);
MmmStatus add_block_cov(MmmStore& s, const Arr1<std::int32_t>& ieqnew, const std::int32_t* base, int nn,
                        std::int64_t ii, std::int64_t jj, double aa, const double* zig, const int* llzig, int mfit,
                        PlaceMiss& miss);

// The random part of a B-spline covariable has no equations of its own: its
// levels are the spline's coefficients, and level l of the effect's trait
// position t is equation base[t-1] + l, an equation of the covariable of
// that trait.  A covariable nested within an effect has one curve per level
// of that effect, each with the spline's structure: level (v-1) nspl + c is
// coefficient c of nesting level v.  rank, the rank of the whole structure,
// counts the penalised directions and stands for the number of levels
// wherever the log determinant of the effect's covariance matrix is counted.
struct SemipLayout {
  int spline = 0;
  int nspl = 0;    // coefficients of the spline
  int nest = 1;    // curves: levels of the nesting effect, 1 when not nested
  int ncoef = 0;   // levels: nspl * nest
  int rank = 0;    // rank of the spline's structure times nest
  std::vector<std::int32_t> base;
};

// semip_effect: random effect r is the random part of a B-spline covariable.
bool semip_effect(int r);

// In a reduced-rank analysis the random part of a B-spline covariable takes
// Sigma^-1 from sigs as in any other analysis (g_inverse forms it from the
// factor): its equations are the spline's own coefficients, not principal
// components.  Fitted at reduced rank its Sigma is singular and has no
// inverse: the assembly stops.
// semip_rank_stop: the stop for such an effect (two screen lines, then
// zlm_notyet).
[[noreturn]] void semip_rank_stop(int r);

// semip_layout: the layout of such an effect, from splines, mudmap and the
// levels of a nesting effect.
SemipLayout semip_layout(int r);

// semip_unpenalised: an orthonormal basis of the directions of one curve's
// coefficients that the structure K of effect r leaves without penalty (its
// null space; for DD2 a constant and a linear trend): nspl x (nspl - rank of
// K) by columns, empty where K is of full rank or r is no such effect.
// Those directions are fixed effects, which P removes in exact arithmetic;
// a product of them with dSigma Sigma^-1 is not removed in floating point
// where Sigma nears singularity (its inverse of order 1e5 times a trend of
// order 1 left the average information of the effect without a digit).
// Reads the structure file of the spline (unit 88); stops as the assembly
// does where it cannot be read.
std::vector<double> semip_unpenalised(int r);

// logdet_levels: the number of levels of random effect r that multiply the
// log determinant of its covariance matrix: the rank of a B-spline
// structure, else the levels less those treated as fixed without a prior
// (levels_without_prior).
int logdet_levels(int r);

// pc_fixed_levels: the levels of random effect r whose equations in a
// reduced-rank analysis (options.principal) are principal components
// u = L z with no prior: the levels treated as fixed without a factor
// (levels_without_prior); 0 for the random part of a B-spline covariable,
// whose equations are its own coefficients, and outside such analyses.
// log|C| of those equations exceeds that of the effect's own scale by
// log|L'L| per level, which log L takes out: only random levels count in
// its normalising term.
int pc_fixed_levels(int r);

// The relationship-inverse file of a random effect, open for its element
// records.
class NrmReader {
 public:
  // next: the next element record (level j, level i, value); false when the
  // file ends or a record cannot be read.
  bool next(std::int32_t& j, std::int32_t& i, double& a);
  // diagonal: the diagonal record (the next one after open_nrm44 without
  // readdia) into d[0..n-1]; false when it cannot be read or is shorter.
  bool diagonal(double* d, std::int64_t n);
  const std::string& name() const { return name_; }
  // kind: the kind of matrix its header gives (nrmfiles.h), 0 when absent.
  std::int32_t kind() const { return kind_; }
  void close() { in_.close(); }

 private:
  friend void open_nrm44(int irand, int& iirand, std::int32_t& nnrm, double& detl, bool readdia, NrmReader& f);
  io::RecordStream in_;
  std::string name_;
  std::int32_t kind_ = 0;
};

// open_nrm44: opens the relationship-inverse file of random effect irand
// (matrix iirand = iranno(irand), named as its writer names it) and reads
// its counts: nnrm element records and the log determinant detl; with
// readdia the diagonal record is passed over too.  A file that cannot be
// opened or read stops the run naming it.
void open_nrm44(int irand, int& iirand, std::int32_t& nnrm, double& detl, bool readdia, NrmReader& f);

// read_nrm_diagonal: the diagonal record of random effect irand's
// relationship-inverse file (its first n values) into d, and its matrix
// number into iirand.  A file whose diagonal record cannot be read stops
// the run naming it.
void read_nrm_diagonal(int irand, std::int64_t n, int& iirand, std::vector<double>& d);

// gin_file_name: the general inverse file of random effect irand; for iq
// and jq > 0 the file of that pair of traits (two digits each).
std::string gin_file_name(int irand, int iq, int jq);

// add_gin_blocks: adds the blocks of every element of general-inverse
// effect r, as add_block places them, from the elements its check holds.
// On the factor pattern the places are searched for, and the second
// assembly on a pattern keeps them (4 bytes per element and coefficient
// pair placed), so that every later assembly on the same pattern and block
// flags takes them without a search.
// Returns false (miss filled) at the first element without a place.
bool add_gin_blocks(int r, MmmStore& s, const BlockEffect& e, const double* zig, const int* llzig, int mfit,
                    PlaceMiss& miss);

// for_each_inverse_element: streams the relationship-type inverse of
// random effect r element by element, fn(i, j, a, ide) with levels i, j
// and value a of the stored lower triangle: "IDE" gives (l, l, 1, true) for
// every level, "NRM" and "SEX" the element records of the relationship-
// inverse file, "GIN" the element lines of the general inverse file.  A
// "PEQ" effect and another option of an effect that is not semi-parametric
// give no elements (false); the random part of a B-spline covariable the
// element records of its structure file, once per curve of a nested
// covariable (levels as semip_layout numbers them).  A file that cannot be opened, ends before its last element or
// has a line that cannot be read stops the run naming it (and the line).
// fn returns false to stop the pass early (the file is closed).
bool for_each_inverse_element(int r, const std::function<bool(std::int64_t, std::int64_t, double, bool)>& fn);

// mmm_peds_muv: adds the blocks of every random effect to the store of the
// record sparse and sets randomvars.detl (the log determinant of each
// relationship or general matrix, not of its inverse).  Reads model, randomvars.sigs,
// levels, pedigreelist, geninverse, mudmap, orders, options.  A file that
// ends or cannot be read before its last element stops the run naming it
// (and, for a general inverse, the line); an element without a place stops
// it with the lines of isploc.
void mmm_peds_muv();

}  // namespace zl

// What the steps of the sampling run (sample_aimatrix) share across their
// files: the working data of the run, its stops, and the steps the stage
// calls.  sampleai.cpp holds the stage with the checks and sizes of the
// run, samplefiles.cpp the readers of the AI files, samplescales.cpp the
// estimates and the inverse information on both scales, sampledraws.cpp
// the drawing and its kernels, samplesummary.cpp "SumSampleAI.out".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "covariance/aiforms.h"

namespace zl::sample_aimatrix_detail {

// Working data of the run, shared by its steps.
struct SampleRun {
  int krand = 0, mfit = 1;
  int jrand = -1;            // the named matrix; -1 all
  int lfit = 0, lrfit = 0, lparm = 0, lsigs = 0;
  int ibegin = 0, jbegin = 0, lbegin = 0;
  std::string samples_file;
  bool chols = true, principal = false;
  bool have_sum = false;     // the checksum of the point of "BestPoint" ...
  std::uint64_t best_sum = 0;  // ... which the AI files must carry
  AiStamp stamp;             // the stamp that ends "AvInfoParms"

  std::vector<double> esum;              // 0..krand: trace of each estimate
  std::vector<std::vector<double>> eig1; // 0..krand: its eigenvalues
  std::vector<double> aicovs;            // half-stored nsigs, then its inverse
  std::vector<double> zz;                // lsigs by lsigs block
  std::vector<double> cov20;             // lsigs: bounds of the components
  std::vector<char> kept;                // lsigs: no sampling error, the estimate in every sample
  std::vector<double> aihalf;            // half-stored nparm, then its pseudo-inverse
  std::vector<double> aidiag;            // nparm: the diagonal of aihalf as read
  std::vector<double> eig2;              // the parameters estimated (rows of aihalf not all 0)
  std::vector<int> held;                 // the parameters held: rows of 0 in "AvInfoParms"
  double conorg = 0.0, orgmax = 0.0, orgmin = 0.0;  // of eig2
  int nnz = 0;

  // drawing
  std::vector<double> qq, low, gg, gg20, ss, ww, ww1, v;
  std::vector<std::string> gnames;
  double qqmin = 1e36, qqmax = -1e36;
  std::vector<double> sbar, svar, zbar, zvar;
  std::int64_t mrep = 0, irep = 0;
  bool invalid = false;
};

// stop_with_errlines: message lines 1..n of the buffer, and the run ends.
[[noreturn]] void stop_with_errlines(int n);

// refuse_canonical: ends the run that would sample the parameters of the
// canonical decomposition, with why in line 2 of the message.
[[noreturn]] void refuse_canonical(const std::string& why);

// ---- the AI files (samplefiles.cpp) -----------------------------------------------------

// read_aicovs: the elements of "AvInfoCovs" into w.aicovs (half-stored,
// order nsigs).  A file missing, of another point, of another order, or
// whose elements cannot be read whole stops the run.
void read_aicovs(SampleRun& w);

// read_aipars: the elements of "AvInfoParms" into w.aihalf (half-stored,
// order nparm), and the forms, log-diagonal flags and pivot orders after
// them into estimates.  A file missing, of another point or order, cut
// short, with a pivot order that is no order of its rows or with the form
// "CanonDec" stops the run.
void read_aipars(SampleRun& w);

// ---- the estimates on both scales (samplescales.cpp) -------------------------------------

// best_values_in_range: stops the run at the first value of "BestPoint"
// (model.cov) beyond io::kLargestValue.
void best_values_in_range(const SampleRun& w);

// estimated_matrices: the eigenvalues (w.eig1) and the trace (w.esum) of
// every matrix sampled; a failed eigen-decomposition stops the run.
void estimated_matrices(SampleRun& w);

// covariance_scale: the inverse of the AI matrix of "AvInfoCovs" in
// w.aicovs, its block of the sampled components in w.zz and their bounds
// in w.cov20 (none in a reduced-rank analysis).  A component to which the
// summary of the estimates gives no sampling error (one the matrix cannot
// separate from others, or without information) is marked in w.kept,
// with rows of 0 in w.zz: it is not drawn.  Needs the names of all
// components in estimates.covnames.  An AI matrix that is not positive
// definite stops the run.
void covariance_scale(SampleRun& w);

// parameter_scale: the pseudo-inverse of the AI matrix of "AvInfoParms" in
// w.aihalf, its eigenvalues over the parameters estimated (w.eig2, with
// w.held the parameters whose rows are 0), and the parameters of the best
// point in estimates.parvec.
void parameter_scale(SampleRun& w);

// ---- drawing (sampledraws.cpp) -----------------------------------------------------------

// sample_chols: simulation.nrepsim accepted samples of the factor
// elements, their matrices written and both summed for the summary.
void sample_chols(SampleRun& w);

// sample_covs: simulation.nrepsim accepted samples of the covariance
// components, written and summed for the summary.
void sample_covs(SampleRun& w);

// ---- summary (samplesummary.cpp) ---------------------------------------------------------

// write_summary: "SumSampleAI.out", and its sections on the screen.
void write_summary(SampleRun& w);

}  // namespace zl::sample_aimatrix_detail

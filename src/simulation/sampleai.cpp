// The sampling run: the stage, its checks and sizes, and the stops the
// steps share.  The steps live in samplefiles, samplescales, sampledraws
// and samplesummary (samplerun.h).
#include "simulation/sampleai.h"

#include <algorithm>
#include <string>

#include "base/zlmroutines.h"
#include "covariance/aiforms.h"
#include "covariance/bestpoint.h"
#include "covariance/pointdata.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "simulation/outputspace.h"
#include "simulation/randnos.h"
#include "simulation/samplerun.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/simulation_record.h"

namespace zl {

namespace sample_aimatrix_detail {

[[noreturn]] void stop_with_errlines(int n) {
  write_errlines(1, n, true);
  stopzelmor();
}

// ---- checks and sizes ------------------------------------------------------------------------

// The parameters of the canonical decomposition of a penalised analysis
// (eigenvalues and a transformation shared by two matrices) are neither
// factor elements nor covariances, and the AI files of such an analysis
// hold the information on them: drawn as either, they would give samples
// of no matrix of the model.  The run stops with why in line 2.
[[noreturn]] void refuse_canonical(const std::string& why) {
  errl_set(1, fmt::free("--sample not implemented for the canonical decomposition (form \"CanonDec\")"));
  errl_set(2, fmt::free(why));
  errl_set(3, fmt::free(" ... its parameters are no elements of Cholesky factors nor covariances: no samples drawn"));
  stop_with_errlines(3);
}

namespace {

[[noreturn]] void refuse(const std::string& line) {
  errl_set(1, fmt::free(line));
  stop_with_errlines(1);
}

void check_run(SampleRun& w) {
  if (simulation.nrepsim < 2) {
    errl_set(1, fmt::free("Sampling from the AI matrix: no. of samples must be at least 2"));
    errl_set(2, fmt::free("... \"--sample\" followed by", simulation.nrepsim, "asks for fewer"));
    write_errlines(1, 2, true);
  }
  if (model.anal_type == 3 || model.anal_type == 4) refuse("--sample not implemented for random regression analyses");
  for (int k = 0; k <= w.krand; ++k)
    if (model.diagonal(k)) refuse("--sample not implemented for diagonal matrices");
  if (options.principal && !options.samplechols)
    refuse("Sampling of covariance components for \"PC\" analyses not possible");
  if (!options.samplechols && !options.singlemat) zlm_stop("all matrices not implemented");
  if (options.penalize && !penalties.no_canon)
    refuse_canonical(" ... the parameter file asks for it (PENALTY CANEIG): \"" + fmt::trimmed(filenames.aiparsfile) +
                     "\" and \"" + fmt::trimmed(filenames.aicovsfile) + "\" hold the information on its parameters");
}

void set_sizes(SampleRun& w) {
  int m = 0;
  set_nparms(m);
  auto& e = estimates;
  e.covvec.alloc("all covvv", 1, std::max(e.nsigz, 1), 0.0);
  fixparameters.fixcovcomp.alloc("alloc zbar", 1, std::max(e.nsigz, 1), 0);
  w.lfit = 0;
  for (int k = 0; k <= w.krand; ++k) w.lfit = std::max(w.lfit, model.kkfit(k));
  if (!options.singlemat) {
    w.jrand = -1;
    w.lparm = e.nparm;
    w.lsigs = e.nsigs;
    w.samples_file = "CovSamples_ALL.dat";
    return;
  }
  const std::string want = fmt::trimmed(simulation.rr_aimat);
  for (int k = 0; k <= w.krand && w.jrand < 0; ++k)
    if (fmt::trimmed(model.krandom(k)) == want) w.jrand = k;
  if (w.jrand < 0) {
    errl_set(1, fmt::free(" Sampling for single matrix chosen: \"" + want + "\""));
    errl_set(2, fmt::free(" Name not found amongst random effects!"));
    write_errlines(1, 2, true);
  }
  w.lfit = model.kkfit(w.jrand);
  w.lrfit = model.krfit(w.jrand);
  w.lparm = e.nnparm(w.jrand);
  w.lsigs = matrix_components(w.jrand);
  // the matrices before it in the parameter vector and in the list of
  // components, which take the PEQ effect right after the residual
  for (const int k : list_matrices()) {
    if (k == w.jrand) break;
    w.ibegin += e.nnparm(k);
    w.jbegin += matrix_components(k);
  }
  w.samples_file = "CovSamples_" + want + ".dat";
}

}  // namespace

}  // namespace sample_aimatrix_detail

void sample_aimatrix() {
  using namespace sample_aimatrix_detail;
  // check inputs
  numbers.eigzer = 1e-4;
  simulation.seeds_set = false;
  SampleRun w;
  w.krand = numbers.krand;
  w.mfit = 0;
  for (int k = 0; k <= w.krand; ++k) w.mfit = std::max(w.mfit, model.kkfit(k));
  numbers.mfit = w.mfit;
  w.chols = options.samplechols;
  w.principal = options.principal;
  check_run(w);

  // set up: the counts of the data that shape the list of components,
  // sizes, the estimates and the inverse information on both scales
  restore_point_data();
  set_sizes(w);
  auto& e = estimates;
  if (!e.logdiagonals.allocated() || e.logdiagonals.hi() < w.krand) e.logdiagonals.alloc("logdiag", 0, std::max(7, w.krand), 0);
  if (!readbestpoint(io::kBestIn, e.covvec, e.xbest, true)) {
    errl_set(1, fmt::free(" ... --sample needs BestPoint from previous run"));
    write_errlines(1, 1, true);
  }
  w.have_sum = bestpoint_checksum(filenames.bestfile, w.best_sum);
  w.stamp = ai_file_stamp(fmt::trimmed(filenames.aiparsfile));
  best_values_in_range(w);
  estimated_matrices(w);
  // the names of all components, which the decision on their sampling
  // errors reads
  e.covnames.alloc("alloc zbar", 1, std::max(e.nsigz, 1), std::string(14, ' '));
  int jb = 0;
  for (const int k : list_matrices()) write_covname(k, jb);
  covariance_scale(w);
  if (w.chols) parameter_scale(w);

  // compute: the samples, when the disk can hold them (the file is opened
  // with the first: the seeds may stop the run before it)
  check_sample_room(w.jrand);
  setup_randnos();
  w.zbar.assign(static_cast<std::size_t>(w.lsigs), 0.0);
  w.zvar.assign(static_cast<std::size_t>(w.lsigs) * (w.lsigs + 1) / 2, 0.0);
  if (w.chols) {
    sample_chols(w);
  } else {
    sample_covs(w);
  }
  io::close_unit(io::kCovSamples);
  empirical(w.lsigs, simulation.nrepsim, w.zbar.data(), w.zvar.data());
  // a component kept at its estimate does not vary: its covariances over
  // the samples are 0, not the rounding of their sums
  for (int i = 1; i <= w.lsigs; ++i)
    if (w.kept[static_cast<std::size_t>(i - 1)])
      for (int j = 1; j <= w.lsigs; ++j) w.zvar[static_cast<std::size_t>(ihmssf(std::min(i, j), std::max(i, j), w.lsigs) - 1)] = 0.0;

  // write: the names of the one matrix sampled from the start, then the
  // summary
  if (w.jrand >= 0) {
    jb = 0;
    write_covname(w.jrand, jb);
  }
  try {
    write_summary(w);
  } catch (io::WriteFailed& e) {
    // the samples are whole: say so, since they are what the run is for
    e.notes.push_back(" ... the " + std::to_string(simulation.nrepsim) + " samples are written whole to \"" +
                      w.samples_file + "\"");
    throw;
  }
}

}  // namespace zl

// The data simulation run: the stage, which plans the run (simplan.cpp),
// draws the random effects of each replicate (simeffects.cpp) and writes
// its records (simrecords.cpp), and the summary of the draws.
#include "simulation/simulation.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/repeatbound.h"
#include "covariance/residualvars.h"
#include "covariance/startcheck.h"
#include "covariance/variances.h"
#include "data/datapass.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "simulation/outputspace.h"
#include "simulation/randnos.h"
#include "simulation/simrun.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/model_record.h"
#include "state/options.h"
#include "state/runresults.h"
#include "state/simulation_record.h"
#include "state/socialeffects.h"

namespace zl {

std::string simdata_name(int r) {
  std::string num = std::to_string(r);
  if (num.size() < 3) num.insert(0, 3 - num.size(), '0');
  return "SimData" + num + ".dat";
}

int group_mates(std::int32_t g, int q) {
  const auto& n = socialeffects.nmates;
  if (!n.allocated() || g < n.lo1() || g > n.hi1() || q < n.lo2() || q > n.hi2()) return 0;
  return n(g, q);
}

}  // namespace zl

namespace zl::simulate_data_detail {
namespace {

// ---- summary ---------------------------------------------------------------------------------

void summary(SimRun& w, const CodedSubject& last) {
  if (runresults.start_from_best)
    io::screen(fmt::free("Values given: the covariance matrices of \"" + fmt::trimmed(filenames.bestfile) + "\" (-c)"));
  for (int k = 1; k <= w.krand; ++k) {
    if (w.draws[static_cast<std::size_t>(k)].rule == DrawRule::InResidual) {
      io::screen(fmt::free("Random effect no.", k, levels.rn_nlev(k, 1), "PEQ: drawn with the residuals"));
      continue;
    }
    io::screen(fmt::free("Random effect no.", k, levels.rn_nlev(k, 1)));
    const int kfit = model.kkfit(k);
    const std::vector<double> sig = matrix_half(k);
    std::size_t ij = 0, at = T(w.mfit) * k;
    for (int i = 1; i <= kfit; ++i)
      for (int j = i; j <= kfit; ++j)
        io::screen(fmt::I(i, 4) + fmt::I(j, 4) + fmt::G(sig[ij++], 16, 6) + fmt::G(w.simtot[at++], 16, 6));
  }
  if (w.ncombi != 1 || w.rreg || last.nobs < 1) return;
  // the residuals: the mean product of each pair of observations
  get_sigres(last.nobs, w.mobs, w.nq, model.kkfit(0), last.mark.data(), w.sige.data(), w.sigr.data(), w.sigres.data());
  io::screen(fmt::free("Residuals"));
  for (int i = 1; i <= w.mobs; ++i)
    for (int j = i; j <= w.mobs; ++j) {
      const std::size_t at = static_cast<std::size_t>(j - 1) + static_cast<std::size_t>(i - 1) * w.mobs;
      const std::int64_t n = w.nncove[at];
      if (n < 1 || j > last.nobs) continue;
      io::screen(fmt::I(i, 4) + fmt::I(j, 4) + fmt::G(w.sigres[static_cast<std::size_t>(ihmssf(i, j, last.nobs) - 1)], 16, 6) +
                 fmt::G(w.sscove[at] / static_cast<double>(n), 16, 6) + fmt::I(n, 8));
    }
}

}  // namespace
}  // namespace zl::simulate_data_detail

namespace zl {

void simulate_data() {
  using namespace simulate_data_detail;
  // check inputs: everything the run refuses that the data decide, before
  // it writes any file of its own (check_simulation has refused what the
  // parameter file and the options decide)
  SimRun w;
  DataPass pass;
  setup(w, pass);
  if (options.continew) take_best_point();
  survey_subjects(w, pass);
  check_record_weights(w);
  check_simulation_room(simdata_lines(), w.mcol + static_cast<int>(w.simval.size()), w.userfmt);
  if (!w.rreg) {
    set_sigres_muv(w);
  } else {
    set_sigres_rreg();
  }
  // every matrix drawn from is a covariance matrix, and the residuals of an
  // animal, drawn jointly, have one
  // (the residual's starting values as every route judges them, the
  // random effects' judged in check_simulation; a point of "BestPoint",
  // -c, is one the program wrote)
  if (!runresults.start_from_best) check_residual_starting_values();
  check_draw_matrices(w);
  if (!w.rreg) {
    check_repeat_start(w.sige.data(), w.sigr.data());
  } else {
    check_rr_levels(w);
    check_rr_level_start();
  }
  plan_randeffs(w);

  // set up: the coding pass, the seeds; until the last replicate is whole
  // "RandomSeeds" holds the pair the replicates are drawn from, so that a
  // run stopped or killed on the way gives them again when run again
  gather_sim(w, pass);
  const RunSeeds seeds = seed_run();
  if (!seeds.from_file) write_seeds(seeds.s1, seeds.s2);

  // compute: one data set per replicate, from one stream of numbers, each
  // under its name only once it is whole
  CodedReader coded(w);
  CodedSubject s;
  std::vector<double> items;
  for (int r = 1; r <= simulation.nrepsim; ++r) {
    const std::string ff = simdata_name(r);
    try {
      io::open_unit(io::kSimData, ff, io::Mode::Replace);
      sample_randeffs(w);
      pass.rewind();
      coded.rewind();
      for (std::int64_t subj = 1; subj <= w.nsubject; ++subj) {
        coded.next(s);
        if (w.rreg) {
          makedata_rreg(w, pass, s, items);
        } else {
          makedata_muv(w, pass, s, items);
        }
      }
      finish_records(w, pass, items);
      if (w.social) make_social(w, items);
      io::close_unit(io::kSimData);
    } catch (io::WriteFailed& e) {
      // the replicates before this one are whole and can be analysed
      e.notes.push_back(r == 1 ? " ... no replicate is written whole"
                               : " ... replicates 1 to " + std::to_string(r - 1) + " are written whole (\"" +
                                     simdata_name(1) + "\" to \"" + simdata_name(r - 1) + "\")");
      throw;
    }
    for (std::size_t k = 0; k < w.simcov.size(); ++k) w.simtot[k] += w.simcov[k];
  }
  pass.close();
  for (double& x : w.simtot) x /= simulation.nrepsim;

  // write: the next run's seeds, then the summary
  try {
    write_seeds(simulation.iseed1, simulation.iseed2);
  } catch (io::WriteFailed& e) {
    e.notes.push_back(" ... the " + std::to_string(simulation.nrepsim) + " replicates are written whole (\"" +
                      simdata_name(1) + "\" to \"" + simdata_name(simulation.nrepsim) +
                      "\"); \"" + fmt::trimmed(filenames.rnseedfile) +
                      "\" keeps the seeds they were drawn from, so that a run again gives the same");
    throw;
  }
  summary(w, s);
}

}  // namespace zl

// A run whose file cannot be opened or written whole (a full disk, no free
// inode, a failed close or a failed rename) ends with exit status 1 and a
// message naming the file, never with the normal end; and over a complete
// earlier run in the same folder, the files that later runs read keep their
// earlier version.
//
// The failures come from a shim preloaded into the program (built beside
// the tests): it makes every write of one named file fail at the step
// asked for, without privileges or a file system of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using zl::testing_files::slurp;

struct FailedWrite {
  const char* name;     // the test's name
  const char* folder;   // a case under tests/cases, or "examples"
  const char* args;     // the run's command line
  const char* file;     // the file whose writes fail
  const char* at;       // "open", "write" (full disk), "close" or "rename"
  std::vector<const char*> kept;  // read by later runs: after a complete earlier run, left as it was
  const char* shows;    // a further line the screen must show ("" none)
};

std::ostream& operator<<(std::ostream& o, const FailedWrite& f) { return o << f.name; }

fs::path source_of(const std::string& folder) {
  const fs::path cases(ZELMOR_CASES_DIR);
  return folder == "examples" ? cases.parent_path().parent_path() / "examples" : cases / folder;
}

// The exit status and screen of the program run in w with env before it.
int run_in(const fs::path& w, const std::string& env, const std::string& args, std::string& screen) {
  const std::string cmd = "cd '" + w.string() + "' && " + env + " '" + ZELMOR_EXE + "' " + args +
                          " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  screen = slurp((w / "stdout.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class FailedWrites : public ::testing::TestWithParam<FailedWrite> {};

TEST_P(FailedWrites, StopTheRunNamingTheFile) {
  const FailedWrite& c = GetParam();
  const fs::path w = fs::current_path() / c.name;
  fs::remove_all(w);
  fs::create_directories(w);
  for (const auto& e : fs::directory_iterator(source_of(c.folder)))
    if (e.path().filename() != "case.txt" && e.path().filename() != "expected") fs::copy(e.path(), w / e.path().filename());

  // the complete earlier run whose files a later run reads
  std::string screen;
  std::map<std::string, std::string> before;
  if (!c.kept.empty()) {
    ASSERT_EQ(run_in(w, "", c.args, screen), 0) << screen;
    for (const char* f : c.kept) {
      before[f] = slurp((w / f).string());
      ASSERT_FALSE(before[f].empty()) << f;
    }
  }

  // the run whose file fails
  const std::string env = std::string("LD_PRELOAD='") + ZELMOR_FAILWRITE_SHIM + "' ZL_FAIL_FILE='" + c.file +
                          "' ZL_FAIL_AT=" + c.at;
  EXPECT_EQ(run_in(w, env, c.args, screen), 1) << screen;
  EXPECT_NE(screen.find("ERROR writing file \"" + std::string(c.file) + "\""), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\"ZELMOR\" done"), std::string::npos) << screen;
  if (*c.shows) {
    EXPECT_NE(screen.find(c.shows), std::string::npos) << screen;
  }
  for (const auto& [f, text] : before) EXPECT_EQ(slurp((w / f).string()), text) << f << " changed\n" << screen;
  for (const auto& e : fs::directory_iterator(w)) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

// Every kind of run that writes results, with files of each way of writing:
// in place, appended to, and under a temporary name (the files that later
// runs read).
const FailedWrite kFailedWrites[] = {
    // REML: results, solutions, the program's own reduced pedigree (read
    // back by the run itself: a failed write keeps its earlier version) and
    // pruned one (written by a run that builds the inverse), the best point and
    // the information matrix, and the log (the report of its own failure
    // must not fail again)
    {"reml_estimates", "examples", "--batch example.par", "SumEstimates.out", "write", {}, ""},
    {"reml_solutions", "examples", "--batch example.par", "RnSoln_animal.dat", "close", {}, ""},
    {"reml_reduced_pedigree", "examples", "--batch example.par", "ReducedPedFile.dat", "write", {"ReducedPedFile.dat"}, ""},
    {"reml_pruned_pedigree", "examples", "--batch example.par", "PrunedPedFile1.dat", "write", {}, ""},
    {"reml_best_point", "examples", "--batch example.par", "BestPoint", "write", {"BestPoint"}, "its earlier version is kept"},
    // "AvInfoCovs" is written first: a new one beside an earlier
    // "AvInfoParms" is refused by the stamp that ends the latter
    {"reml_avinfo_rename", "examples", "--batch example.par", "AvInfoParms", "rename", {"AvInfoParms"},
     "but could not be renamed"},
    {"reml_log", "examples", "--batch example.par", "ZELMOR.log", "write", {}, ""},
    // binary files the run writes for its own later stages: the cause is
    // the system's, not a guess
    {"reml_nrm_inverse", "examples", "--batch example.par", "nrminvers1.bin", "write", {},
     "No space left on device\n  ... no file of that name is made\n  ... the inverse of relationship matrix 1 is not written"},
    {"reml_inbreeding", "examples", "--batch example.par", "inbreed.bin", "close", {}, ""},
    {"reml_recoded_records", "examples", "--batch example.par", "recoded1.bin", "write", {}, "No space left on device"},
    {"reml_recoded_equations", "examples", "--batch example.par", "recoded2.bin", "rename", {}, "but could not be renamed"},
    {"simul_recoded", "sim_simul_small", "--simul --batch run", "recoded5.bin", "write", {}, ""},
    {"blup", "blup_six_animals", "--batch --blup run", "RnSoln_animal.dat", "write", {}, ""},
    {"best", "summary_best_bivariate", "--best --batch run", "BestSoFar.out", "write", {}, ""},
    {"solvit", "solvit_animal8", "--batch --solvit run", "RnSoln_animal.dat", "write", {}, ""},
    {"solvit_max_nonzeros", "solvit_animal8", "--batch --solvit run", "MaxNonZeros", "rename", {"MaxNonZeros"}, ""},
    {"s1step", "s1step_animal8", "--batch --s1step run", "RnSoln_animal.dat", "close", {}, ""},
    // the elements of the general inverse, held for the run's later stages
    {"gin_held", "s1step_animal8", "--batch --s1step run", "ginverse_animal.bin", "write", {}, ""},
    {"snap_appended", "snap_append", "--batch --snap run", "QTLSolutions.dat", "close", {"QTLSolutions.dat"},
     "are taken off again"},
    {"simul", "sim_simul_small", "--simul --batch run", "SimData001.dat", "write", {}, "no replicate is written whole"},
    // written after the last replicate: the replicates stand whole, and
    // the seeds they were drawn from stay for a run again
    {"simul_seeds", "sim_simul_small", "--simul --batch run", "RandomSeeds", "close", {"RandomSeeds"},
     "\"RandomSeeds\" keeps the seeds they were drawn from, so that a run again gives the same"},
    {"sample_samples", "sample_reduced_rank", "--sample2000 --batch run", "CovSamples_group.dat", "write", {}, ""},
    {"sample_summary", "sample_reduced_rank", "--sample2000 --batch run", "SumSampleAI.out", "write", {},
     "the 2000 samples are written whole to \"CovSamples_group.dat\""},
    {"quapp", "sim_quapp", "--quapp --batch run", "zlmnew.par", "write", {"zlmnew.par"}, ""},
    {"subset", "parts_subset_pairs", "--batch --subset full.par", "biv_01+02.par", "rename", {"biv_01+02.par"}, ""},
    {"subset_script", "parts_subset_pairs", "--batch --subset full.par", "run_bivar.sh", "write", {}, ""},
    // a part's results file is listed only once it is in place
    {"part_results", "parts_results_file", "--batch part.par", "EstimSubSet10+2.dat", "rename",
     {"EstimSubSet10+2.dat", "SubSetsList"}, ""},
    {"part_list", "parts_results_file", "--batch part.par", "SubSetsList", "close", {"SubSetsList"}, ""},
    {"itsum", "parts_itsum_consistent", "--batch --itsum full.par", "PDMatrix.dat", "write", {}, ""},
    {"itsum_best", "parts_itsum_consistent", "--batch --itsum full.par", "PDBestPoint", "close", {"PDBestPoint"}, ""},
    {"pool", "pool_penalised", "--pool --batch full.par", "PoolEstimates.out", "write", {}, ""},
    {"pool_best", "pool_penalised", "--pool --batch full.par", "PoolBestPoint", "rename", {"PoolBestPoint"}, ""},
    {"penalised", "penalty_series", "--batch run", "PenEstimates.dat", "write", {}, ""},
    {"penalised_best_points", "penalty_series", "--batch run", "PenBestPoints.dat", "close", {"PenBestPoints.dat"}, ""},
    {"penalty_target", "penalty_phenv_target", "-c --batch run", "PenTargetMatrix", "write", {"PenTargetMatrix"}, ""},
    // an appended file whose first write fails keeps its earlier lines
    {"reml_iterates", "examples", "--batch example.par", "Iterates", "write", {"Iterates"}, "are taken off again"},
    // files that cannot be opened (no free inode, a folder of that name, no
    // permission): the run stops at the first of them, and a file left from
    // an earlier run is not taken for this run's
    {"open_best_point", "examples", "--batch example.par", "BestPoint", "open", {"BestPoint"},
     "it could not be opened; the file of that name is left as it was"},
    {"open_avinfo_parms", "examples", "--batch example.par", "AvInfoParms", "open", {"AvInfoParms"}, ""},
    {"open_avinfo_covs", "examples", "--batch example.par", "AvInfoCovs", "open", {"AvInfoCovs"}, ""},
    {"open_cov_list", "examples", "--batch example.par", "ListofCovs", "open", {"BestPoint", "AvInfoParms", "Iterates"},
     ""},
    {"open_iterates", "examples", "--batch example.par", "Iterates", "open", {"Iterates"}, ""},
    // written when the equations are ordered, which a later run in the
    // folder takes from its cache: no earlier run here
    {"open_op_counts", "examples", "--batch example.par", "OperationCounts", "open", {}, ""},
    {"open_sum_model", "examples", "--batch example.par", "SumModel.out", "open", {"BestPoint", "Iterates"}, ""},
    {"open_current_options", "examples", "--batch example.par", "CurrentOptions", "open", {"BestPoint", "Iterates"},
     ""},
    {"open_log", "examples", "--batch example.par", "ZELMOR.log", "open", {}, ""},
    {"open_dev_logl", "examples", "--batch -xj example.par", "logL.dat", "open", {"BestPoint"}, ""},
    {"open_max_nonzeros", "solvit_animal8", "--batch --solvit run", "MaxNonZeros", "open", {"MaxNonZeros"}, ""},
    {"open_profile_point", "sim_quapp_social", "--batch run", "LogL4Quapprox.dat", "open", {"LogL4Quapprox.dat"}, ""},
    {"open_pen_estimates", "penalty_series", "--batch run", "PenEstimates.dat", "open", {"PenBestPoints.dat"}, ""},
    {"open_pen_best_points", "penalty_series", "--batch run", "PenBestPoints.dat", "open", {"PenBestPoints.dat"}, ""},
    {"open_pen_eigenvalues", "penalty_series", "--batch run", "PenCanEigvalues.dat", "open", {"PenCanEigvalues.dat"}, ""},
    {"open_pen_tau_point", "penalty_series", "--batch run", "BestPoint.tau=4.000", "open", {"BestPoint.tau=4.000"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Kinds, FailedWrites, ::testing::ValuesIn(kFailedWrites),
                         [](const ::testing::TestParamInfo<FailedWrite>& i) { return std::string(i.param.name); });

// A folder with the name of a file the run writes: the run stops at it
// naming the file and the folder, not a full disk, before it could add a
// line that a check of the file's last lines would read as this run's
// (Iterates, appended to), or write all of a file only to find it cannot
// be put in place (the binary files, written under a temporary name).
TEST(FailedOpens, AFolderWhereAFileGoesStopsTheRunNamingIt) {
  struct Folder {
    const char* source;
    const char* args;
    const char* name;
  };
  const Folder folders[] = {
      {"examples", "--batch example.par", "Iterates"},
      {"examples", "--batch example.par", "nrminvers1.bin"},
      {"examples", "--batch example.par", "inbreed.bin"},
      {"examples", "--batch example.par", "recoded1.bin"},
      {"examples", "--batch example.par", "recoded2.bin"},
      {"sim_simul_small", "--simul --batch run", "recoded5.bin"},
      {"s1step_animal8", "--batch --s1step run", "ginverse_animal.bin"},
  };
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.name);
    const fs::path w = fs::current_path() / (std::string("folder_") + f.name);
    fs::remove_all(w);
    fs::create_directories(w / f.name);
    for (const auto& e : fs::directory_iterator(source_of(f.source)))
      if (e.path().filename() != "case.txt" && e.path().filename() != "expected") fs::copy(e.path(), w / e.path().filename());
    std::string screen;
    EXPECT_EQ(run_in(w, "", f.args, screen), 1) << screen;
    const std::string q = std::string("\"") + f.name + "\"";
    EXPECT_NE(screen.find("ERROR writing file " + q + " - Is a directory\n  ... " + q +
                          " is a folder, where the run writes that file: move or rename the folder"),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("disk full"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\"ZELMOR\" done"), std::string::npos) << screen;
    EXPECT_NE(slurp((w / "ZELMOR.log").string()).find("ERROR writing file " + q), std::string::npos);
    EXPECT_TRUE(fs::is_directory(w / f.name));
    for (const auto& e : fs::directory_iterator(w)) EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

// A simulation killed (kill -9) while it writes its seventh replicate:
// the six before stand whole under their names, the seventh under none,
// and "RandomSeeds" holds the pair they were drawn from (the file's own
// pair, or the clock's), so that a run again gives the replicates the
// killed run would have given, and then the seeds a whole run leaves.
TEST(KilledRuns, SimulationLeavesWholeReplicatesAndTheirSeeds) {
  const std::string shim =
      std::string("LD_PRELOAD='") + ZELMOR_FAILWRITE_SHIM + "' ZL_FAIL_FILE=SimData007.dat ZL_FAIL_AT=kill";
  auto copy_case = [](const std::string& name, bool seeds) {
    const fs::path w = fs::current_path() / name;
    fs::remove_all(w);
    fs::create_directories(w);
    for (const char* f : {"d.dat", "p.ped", "run.par"}) fs::copy(source_of("sim_simul_small") / f, w / f);
    if (seeds) fs::copy(source_of("sim_simul_small") / "RandomSeeds", w / "RandomSeeds");
    return w;
  };
  auto killed = [](const fs::path& w, const std::string& env) {
    const std::string cmd = "cd '" + w.string() + "' && " + env + " '" + ZELMOR_EXE +
                            "' --simul9 --batch run > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    // the shell reports a child killed by a signal as 128 + its number
    return (WIFSIGNALED(rc) && WTERMSIG(rc) == SIGKILL) || (WIFEXITED(rc) && WEXITSTATUS(rc) == 128 + SIGKILL);
  };
  std::string screen;
  for (const bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "seeds from \"RandomSeeds\"" : "seeds from the clock");
    const fs::path w = copy_case(from_file ? "killed-simul" : "killed-simul-clock", from_file);
    ASSERT_TRUE(killed(w, shim)) << slurp((w / "stdout.txt").string());
    for (int r = 1; r <= 6; ++r) EXPECT_TRUE(fs::exists(w / ("SimData00" + std::to_string(r) + ".dat"))) << r;
    EXPECT_FALSE(fs::exists(w / "SimData007.dat"));
    EXPECT_FALSE(fs::exists(w / "SimData008.dat"));
    const std::string said = slurp((w / "stdout.txt").string());
    const std::string head = "\"Seed\" values used for random no. generator =";
    const std::size_t at = said.find(head);
    ASSERT_NE(at, std::string::npos) << said;
    std::istringstream pair(said.substr(at + head.size()));
    std::string s1, s2;
    pair >> s1 >> s2;
    std::istringstream kept(slurp((w / "RandomSeeds").string()));
    std::string k1, k2;
    kept >> k1 >> k2;
    EXPECT_EQ(k1 + " " + k2, s1 + " " + s2);
    std::vector<std::string> six;
    for (int r = 1; r <= 6; ++r) six.push_back(slurp((w / ("SimData00" + std::to_string(r) + ".dat")).string()));

    // a run again: the same six, then the rest; no temporary file left
    ASSERT_EQ(run_in(w, "", "--simul9 --batch run", screen), 0) << screen;
    for (int r = 1; r <= 6; ++r)
      EXPECT_EQ(slurp((w / ("SimData00" + std::to_string(r) + ".dat")).string()), six[static_cast<std::size_t>(r - 1)]) << r;
    EXPECT_TRUE(fs::exists(w / "SimData009.dat"));
    for (const auto& e : fs::directory_iterator(w)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    if (!from_file) continue;
    // ... as a whole run from the same seeds gives them, with its seeds
    const fs::path whole = copy_case("whole-simul", true);
    ASSERT_EQ(run_in(whole, "", "--simul9 --batch run", screen), 0) << screen;
    for (int r = 1; r <= 9; ++r) {
      const std::string f = "SimData00" + std::to_string(r) + ".dat";
      EXPECT_EQ(slurp((w / f).string()), slurp((whole / f).string())) << f;
    }
    EXPECT_EQ(slurp((w / "RandomSeeds").string()), slurp((whole / "RandomSeeds").string()));
    EXPECT_NE(slurp((whole / "RandomSeeds").string()), slurp((source_of("sim_simul_small") / "RandomSeeds").string()));
  }
}

}  // namespace

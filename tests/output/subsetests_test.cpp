// The part-results file of a part analysis: none for a model no
// combination of parts takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "output/subsetests.h"
#include "state/datafile.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl {
namespace {

using testing::DataTest;
using testing::RunResult;

class PartResults : public DataTest {};

// A part analysis of traits 1 and 2 of a random regression, of correlated
// random effects or with a PEQ effect writes no "EstimSubSet1+2.dat" (a
// random regression's would hold its coefficient matrices as blocks of
// zeros by trait) and no line in "SubSetsList", and says why.
TEST_F(PartResults, NoneForAModelNoCombinationTakes) {
  struct Case {
    std::string what;
    std::function<void()> model;
  };
  const std::vector<Case> cases = {
      {"a random regression model (ANALYSIS MRR)", [] { options.randreg = true; }},
      {"correlated random effects (VARIANCE \"animal+dam\")", [] { options.sigam = true; }},
      {"a PEQ effect (RAN pe PEQ)",
       [] {
         residualvars.peq_model = true;
         residualvars.krndpeq = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    options.batchrun = true;
    for (const char* f : {"SubSetsList", "EstimSubSet1+2.dat", "ZELMOR.log"}) std::filesystem::remove(f);
    numbers.nq = 2;
    numbers.krand = 1;
    numbers.mfit = 2;
    model.krandom.alloc("krandom", 0, 1, "");
    model.krandom(0) = "Residual";
    model.krandom(1) = c.what.find("animal+dam") != std::string::npos ? "animal+dam" : "pe";
    datafile.renumber_iq = true;
    datafile.iq_oldno.alloc("iq_oldno", 1, 2, 0);
    datafile.iq_oldno(1) = 1;
    datafile.iq_oldno(2) = 2;
    c.model();
    const Arr2<double> sig("sig", 1, 4, 0, 1, 1.0);
    Arr1<std::string> sumlines("sumlines", 1, 1, "");
    const RunResult r = run([&] { write_subset_ests(sig, sumlines); });
    EXPECT_FALSE(r.stopped) << r.screen;
    const std::string line = "No part-results file written: --itsum and --pool do not take " + c.what;
    EXPECT_TRUE(r.shows(line)) << r.screen;
    EXPECT_TRUE(r.logs(line)) << r.log;
    EXPECT_FALSE(std::filesystem::exists("EstimSubSet1+2.dat"));
    EXPECT_FALSE(std::filesystem::exists("SubSetsList"));
  }
}

}  // namespace
}  // namespace zl

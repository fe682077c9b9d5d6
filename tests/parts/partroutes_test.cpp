// The model check of the runs of part analyses (--subset, --itsum,
// --pool): every model a run does not take stops it first, with exit
// status 1 and the run, the model, why and what to do instead on the
// screen and in the log.  Nothing else is read: the parameter files name a
// data file and a pedigree that do not exist, and the folder holds no
// "SubSetsList", so a run that went past the check would stop with another
// message (or write its files).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../data/data_fixture.h"
#include "run/runoptions.h"
#include "run/zelmor.h"

namespace zl {
namespace {

using testing::DataTest;
using testing::RunResult;

// A random regression of two traits on age.
const char* kMrr =
    "ANALYSIS MRR 2\nDATA absent.dat\nTR1\n  animal\n  sex 2\n  age 5\n  weight\nTR2\n  animal\n  sex 2\n  age 5\n"
    "  girth\nEND\nPEDIGREE absent.ped\nMODEL\n  SUB animal\n  RRC age\n  FIX sex\n  RAN animal(2,LEG) NRM\n"
    "  TRAIT weight 1\n  TRAIT girth 2\nEND\nVARIANCE animal 4\n  30 0 5 0 5 0 1 10 0 2\n"
    "VARIANCE residual 2 HOM\n  15 2 5\n";

// Direct and maternal genetic effects with their covariance.
const char* kMaternal =
    "ANALYSIS UNI\nDATA absent.dat\n  animal\n  dam\n  herd 3\n  y\nEND\nPEDIGREE absent.ped\nMODEL\n  FIX herd\n"
    "  RAN animal NRM\n  RAN dam NRM\n  TRAIT y -99\nEND\nVARIANCE animal+dam 2\n  3.0 -0.5 1.5\n"
    "VARIANCE residual 1\n  2.5\n";

// The permanent environment of two traits with repeated records as PEQ.
const char* kPeq =
    "ANALYSIS MUV 2\nDATA absent.dat\nTR1 trno\nanimal\npe 200\ny1\nTR2 trno\nanimal\npe 200\ny2\nEND\n"
    "PEDIGREE absent.ped\nMODEL\nSUB animal 1 2\nRAN pe PEQ 1 2\nRAN animal NRM 1 2\nTR y1 1\nTR y2 2\nEND\n"
    "VARIANCE pe 2\n  2 0.6 1.5\nVARIANCE animal 2\n  3 1 2\nVARIANCE residual 2\n  4 1 3\n";

// Two or three traits on one line, animal NRM; `head` the analysis line,
// `model` more MODEL lines, `animal` the VARIANCE line of the animal.
std::string traits_on_a_line(int nq, const std::string& head, const std::string& model, const std::string& animal) {
  std::string s = head + "\nDATA absent.dat\n  animal\n";
  for (int q = 1; q <= nq; ++q) s += "  y" + std::to_string(q) + "\n";
  s += "END\nPEDIGREE absent.ped\nMODEL EQ\n" + model + "  RAN animal NRM\n";
  for (int q = 1; q <= nq; ++q) s += "  TRAIT y" + std::to_string(q) + " " + std::to_string(q) + "\n";
  s += "END\n" + animal + (nq == 2 ? "\n  4 1 3\nVARIANCE residual 2\n  10 3 8\n"
                                   : "\n  4 1 0.5 3 0.8 2\nVARIANCE residual 3\n  10 3 2 8 1 6\n");
  return s;
}

// The animal effect of three traits fitted for traits 1 and 2 only.
const char* kSomeTraits =
    "ANALYSIS MUV 3\nDATA absent.dat\nTR1 trno\nanimal\ny1\nTR2 trno\nanimal\ny2\nTR3 trno\nanimal\ny3\nEND\n"
    "PEDIGREE absent.ped\nMODEL\nRAN animal NRM 1 2\nTR y1 1\nTR y2 2\nTR y3 3\nEND\n"
    "VARIANCE animal 2\n  4 1 3\nVARIANCE residual 3\n  6 2 1 5 1.5 4\n";

class PartRoutes : public DataTest {
 protected:
  // A whole run on run.par, standard input empty (a chosen subset would
  // read its traits there).
  static RunResult route_run(const std::string& option) {
    std::istringstream in("");
    std::streambuf* old = std::cin.rdbuf(in.rdbuf());
    RunResult r = run([&] {
      set_command_line({"--batch", option, "run.par"});
      run_stages();
    });
    std::cin.rdbuf(old);
    std::cin.clear();
    return r;
  }
};

TEST_F(PartRoutes, RefusedAtTheModelCheck) {
  struct Case {
    std::string option, par;
    std::string takes;    // what follows "<route> does not take "
    std::string instead;  // the start of what to do instead
    std::string first;    // the line the route has always shown first ("" none)
  };
  const std::string rr = "a random regression model (ANALYSIS MRR)", rr_do = "fit all traits in one random regression";
  const std::string mat = "correlated random effects (VARIANCE \"animal+dam\")", mat_do = "fit all traits in one analysis";
  const std::string peq = "a PEQ effect (RAN pe PEQ)", peq_do = "fit the permanent environment as RAN pe IDE";
  const std::string penpool = "\"Penpool\" not implemented for this type of model";
  const std::vector<Case> cases = {
      {"--subset", kMrr, rr, rr_do, "This option is not valid for random regression models"},
      {"--itsum", kMrr, rr, rr_do, ""},
      {"--pool", kMrr, rr, rr_do, penpool},
      {"--subset", kMaternal, mat, mat_do, "This option is not valid for correlated random effects"},
      {"--itsum", kMaternal, mat, mat_do, ""},
      {"--pool", kMaternal, mat, mat_do, penpool},
      {"--subset", kPeq, peq, peq_do, "Run to set up parameter file(s) for subsets of traits only"},
      {"--itsum", kPeq, peq, peq_do, ""},
      {"--pool", kPeq, peq, peq_do, penpool},
      {"--pool", traits_on_a_line(2, "ANALYSIS MUV PC 2", "", "VARIANCE animal 2 1"),
       "a matrix fitted at reduced rank: matrix 1 \"animal\" of rank 1 and order 2", "combine the parts by --itsum", ""},
      {"--pool", kSomeTraits, "a random effect fitted for some traits only: effect 1 \"animal\" for trait(s) 1 2 of the 3 traits",
       "combine the parts by --itsum", ""},
      {"--subset3", traits_on_a_line(3, "ANALYSIS MUV 3", "  MEAN\n", "VARIANCE animal 3"),
       "a MEAN line (trait 1 \"y1\") in a subset of 3 traits (--subset3)", "write the files of pairs (--subset2)",
       "no mens options for subsets >2"},
  };
  const std::vector<std::string> outputs = {"PDMatrix.dat", "PDBestPoint", "PoolEstimates.out", "PoolBestPoint",
                                            "run_bivar.sh", "biv_01+02.par", "uni_01.par", "subset_01+02+03.par"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + ": " + c.takes);
    reset_state();
    options.batchrun = true;
    for (const std::string& f : outputs) std::filesystem::remove(f);
    for (const char* f : {"SubSetsList", "absent.dat", "absent.ped", "ZELMOR.log"}) std::filesystem::remove(f);
    write_file("run.par", c.par);
    const RunResult r = route_run(c.option);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.status, 1);
    const std::string route = c.option.substr(0, c.option.find_first_of("0123456789"));
    const std::string line = " " + route + " does not take " + c.takes + "\n";
    EXPECT_TRUE(r.shows(line)) << r.screen;
    EXPECT_TRUE(r.logs(" " + route + " does not take " + c.takes)) << r.log;
    EXPECT_TRUE(r.shows("   ... instead: " + c.instead)) << r.screen;
    if (!c.first.empty()) {
      EXPECT_LT(r.screen.find(c.first), r.screen.find(line)) << r.screen;
    }
    // nothing read, nothing written
    EXPECT_FALSE(r.shows("POOL/ITSUM")) << r.screen;
    EXPECT_FALSE(r.shows("absent.")) << r.screen;
    for (const std::string& f : outputs) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
}

}  // namespace
}  // namespace zl

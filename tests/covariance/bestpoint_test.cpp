// The best point file, continuation runs and the check of starting values
// against raw variances.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cov_fixture.h"
#include "covariance/bestpoint.h"
#include "covariance/startcheck.h"
#include "covariance/variances.h"
#include "io/textin.h"
#include "state/filenames.h"
#include "state/levels.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/options.h"
#include "state/penalties.h"
#include "state/phimat.h"

namespace zl::testing {

class BestPoint : public CovTest {
 protected:
  // A continuation (-c) of the bivariate model from a best point file
  // holding text: the set-up of its parameter vector.
  static RunResult continue_from(const std::string& text) {
    reset_state();
    options.batchrun = true;
    write_file("BestPoint", text);
    set_model(2, kBivariate);
    options.continew = true;
    aireml();
    return run([] { covs2parvec(true, false); });
  }
};

TEST_F(BestPoint, FileNames) {
  EXPECT_EQ(bestpoint_name(0), "BestPoint");
  EXPECT_EQ(bestpoint_name(-1), "LogLikeOnly");
  EXPECT_EQ(bestpoint_name(-2), "PoolBestPoint");
  EXPECT_EQ(bestpoint_name(7), "BestPoint007");
  EXPECT_EQ(bestpoint_name(42), "BestPoint042");
  EXPECT_EQ(bestpoint_name(123), "BestPoint123");
  EXPECT_EQ(bestpoint_name(1000), "");

  // nothing is written for round 1000
  set_model(1, {{1, {40}}, {1, {20}}});
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  estimates.parbest = estimates.parvec;
  for (int round : {7, 1000}) run([round] { writebestpoint(round, 0); });
  EXPECT_NE(slurp("BestPoint007"), "");
  std::ifstream none("BestPoint1000");
  EXPECT_FALSE(none.good());
}

TEST_F(BestPoint, WrittenAsCovariancesAndReadBack) {
  // univariate animal model: log L -1234.5, variances 40 and 20, 500 equations
  set_model(1, {{1, {40}}, {1, {20}}});
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped);
  estimates.parbest = estimates.parvec;
  estimates.xbest = -1234.5;
  mmequations.neqns = 500;
  model.cov.fill(0.0);
  r = run([] { writebestpoint(0, 0); });
  EXPECT_FALSE(r.stopped);
  EXPECT_NEAR(model.cov(1, 0), 40.0, 1e-12);  // the best point is left in model.cov
  EXPECT_NEAR(model.cov(1, 1), 20.0, 1e-12);
  std::istringstream in(slurp("BestPoint"));
  double like, v0, v1;
  int np, neq;
  in >> like >> np >> neq >> v0 >> v1;
  EXPECT_EQ(like, -1234.5);
  EXPECT_EQ(np, 2);
  EXPECT_EQ(neq, 500);
  EXPECT_NEAR(v0, 40.0, 1e-12);
  EXPECT_NEAR(v1, 20.0, 1e-12);

  // penalised runs add the tuning factor; the reader takes the first two
  options.penalize = true;
  penalties.ptune = 0.5;
  run([] { writebestpoint(0, 0); });
  options.penalize = false;
  model.cov.fill(0.0);
  estimates.xbest = 0.0;
  double xlike = 0.0;
  r = run([&] { EXPECT_TRUE(readbestpoint(11, estimates.covvec, xlike, true)); });
  EXPECT_TRUE(r.shows(" \"BestPoint\" from previous run  successfully read\n  maximum of log L so far = -1234.5\n"))
      << r.screen;
  EXPECT_EQ(xlike, -1234.5);
  EXPECT_EQ(estimates.xbest, -1234.5);
  EXPECT_NEAR(model.cov(1, 0), 40.0, 1e-12);
  EXPECT_NEAR(model.cov(1, 1), 20.0, 1e-12);
  EXPECT_NEAR(estimates.covvec(2), 20.0, 1e-12);
}

TEST_F(BestPoint, DiagonalMatrixHoldsItsVariances) {
  set_model(3, {{3, {10, 20, 30}, true}});
  aireml();
  run([] { covs2parvec(true, false); });
  estimates.parbest = estimates.parvec;
  run([] { writebestpoint(0, 0); });
  std::istringstream in(slurp("BestPoint"));
  double x;
  int n = 0;
  while (in >> x) ++n;
  EXPECT_EQ(n, 3 + 3);
  model.cov.fill(0.0);
  double xlike = 0.0;
  run([&] { readbestpoint(11, estimates.covvec, xlike, false); });
  EXPECT_NEAR(model.cov(3, 0), 30.0, 1e-12);
}

TEST_F(BestPoint, ContinuationStartsFromTheBestPoint) {
  // records may run over lines; anything after a record's values is ignored
  write_file("BestPoint", "-1234.5 6 16\n41 6\n 31 this is ignored\n21 4 11\n");
  set_model(2, kBivariate);
  options.continew = true;
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("successfully read")) << r.screen;
  EXPECT_EQ(estimates.xbest, -1234.5);
  const double expect[] = {std::sqrt(41.0), 6 / std::sqrt(41.0), std::sqrt(31 - 36 / 41.0),
                           std::sqrt(21.0), 4 / std::sqrt(21.0), std::sqrt(11 - 16 / 21.0)};
  for (int k = 1; k <= 6; ++k) EXPECT_NEAR(estimates.parvec(k), expect[k - 1], 1e-12) << k;
  EXPECT_NE(slurp("ListofCovs").find("   4  COVS A 1 1           21.000000    \n"), std::string::npos);
  const double read[] = {41, 6, 31, 21, 4, 11};
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(estimates.covvec(k), read[k - 1]);
}

// The forms the file records after its matrices: a continuation takes
// the pivot order and log diagonals of the run that wrote the point, not
// those a new choice at the point would give (trait 1 first, no logs),
// and writes them again; they are no part of the point's checksum.
TEST_F(BestPoint, ContinuationTakesTheFormsItRecords) {
  const std::string head = "-1234.5 6 16\n40 5 30\n20 3 10\n";
  const std::string forms = "#form Variance F  2  1\n#form Variance T  1  2\n";
  RunResult r = continue_from(head + forms);
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_FALSE(r.shows("pivot orders")) << r.screen;
  EXPECT_EQ(estimates.index(1, 0), 2);
  EXPECT_EQ(estimates.index(2, 0), 1);
  EXPECT_EQ(estimates.logdiagonals(0), 0);
  EXPECT_EQ(estimates.logdiagonals(1), 1);
  const double expect[] = {std::sqrt(30.0),       5 / std::sqrt(30.0), std::sqrt(40 - 25 / 30.0),
                           std::log(std::sqrt(20.0)), 3 / std::sqrt(20.0), std::log(std::sqrt(10 - 9 / 20.0))};
  for (int k = 1; k <= 6; ++k) EXPECT_NEAR(estimates.parvec(k), expect[k - 1], 1e-12) << k;

  // written again as read; the checksum is that of the matrices alone
  estimates.parbest = estimates.parvec;
  r = run([] { writebestpoint(0, 0); });
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::string written = slurp("BestPoint");
  EXPECT_NE(written.find("\n" + forms), std::string::npos) << written;
  std::uint64_t with = 0, without = 0;
  ASSERT_TRUE(bestpoint_checksum("BestPoint", with));
  write_file("BestPoint", written.substr(0, written.find("#form")));
  ASSERT_TRUE(bestpoint_checksum("BestPoint", without));
  EXPECT_EQ(with, without);

  // lines that do not fit the model are no forms: the order is chosen
  // anew at the point, and the run says so
  for (const char* bad : {"#form Variance F  1  1\n#form Variance T  1  2\n", "#form Variance F  2  1\n",
                          "#form Variance F  2\n#form Variance T  1  2\n", "#form Varianz F  2  1\n#form Variance T  1  2\n"}) {
    r = continue_from(head + bad);
    ASSERT_FALSE(r.stopped) << bad << r.screen;
    EXPECT_TRUE(r.shows(" \"BestPoint\" records no pivot orders that fit this model (a file of an earlier version")) << bad << r.screen;
    EXPECT_EQ(estimates.index(1, 0), 1) << bad;
    EXPECT_EQ(estimates.logdiagonals(1), 0) << bad;
    EXPECT_NEAR(estimates.parvec(1), std::sqrt(40.0), 1e-12) << bad;
  }
}

// A matrix's form line holds the pivot order of its own rows: a residual
// of order 1 beside a matrix of order 2 (a maternal model of one trait)
// has one entry, not two.  The longer lines that earlier files hold (the
// order padded to that of the largest matrix) are read still; a line with
// an entry beyond both is no form line.
TEST_F(BestPoint, FormLinesHoldTheRowsOfTheirMatrix) {
  const std::vector<Mat> maternal = {{1, {60}}, {2, {20, 3, 10}}};
  reset_state();
  options.batchrun = true;
  set_model(1, maternal);
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  estimates.parbest = estimates.parvec;
  estimates.xbest = -1234.5;
  r = run([] { writebestpoint(0, 0); });
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::string written = slurp("BestPoint");
  EXPECT_NE(written.find("\n#form Variance F  1\n#form Variance F  1  2\n"), std::string::npos) << written;

  const std::string point = "-1234.5 4 16\n60\n20 3 10\n";
  const struct {
    const char* forms;
    bool taken;
  } cases[] = {
      {"#form Variance F  1\n#form Variance T  2  1\n", true},
      {"#form Variance F  1  0\n#form Variance T  2  1\n", true},  // the padded lines of earlier files
      {"#form Variance F  1  0  0\n#form Variance T  2  1\n", false},
      {"#form Variance F  1\n#form Variance T  2\n", false},
  };
  for (const auto& c : cases) {
    reset_state();
    options.batchrun = true;
    write_file("BestPoint", point + c.forms);
    set_model(1, maternal);
    options.continew = true;
    aireml();
    r = run([] { covs2parvec(true, false); });
    ASSERT_FALSE(r.stopped) << c.forms << r.screen;
    EXPECT_EQ(r.shows("records no pivot orders that fit this model"), !c.taken) << c.forms << r.screen;
    EXPECT_EQ(estimates.index(1, 1), c.taken ? 2 : 1) << c.forms;
    EXPECT_EQ(estimates.logdiagonals(1), c.taken ? 1 : 0) << c.forms;
  }
}

// A point on the edge of the parameter space, as a run that stops short
// of a singular genetic matrix leaves it (its factor diagonal on the
// floor 1.5e-4 of the back transform): the continuation starts there, with
// no repair and no word of starting values, also from a file without forms.
// A matrix that is no covariance matrix stops the run naming the file.
TEST_F(BestPoint, StoredPointOnTheBoundaryIsTakenAsWritten) {
  const double floor = 1.5e-4;
  std::ostringstream g22;
  g22.precision(17);
  g22 << 1.0 + floor * floor;
  const std::string point = "-1234.5 6 16\n40 5 30\n4 2 " + g22.str() + "\n";
  for (const char* forms : {"#form Variance F  1  2\n#form Variance T  1  2\n", ""}) {
    RunResult r = continue_from(point + forms);
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_FALSE(r.shows("CHOLESKY")) << r.screen;
    EXPECT_FALSE(r.shows("starting values")) << r.screen;
    EXPECT_EQ(estimates.logdiagonals(1), 1);  // recorded, or chosen at a diagonal below 0.625
    EXPECT_NEAR(estimates.parvec(6), std::log(floor), 1e-6) << forms;
    int ibegin = estimates.nrparm;
    const std::vector<double> g = sigma_of(1, ibegin);
    EXPECT_NEAR(g[3], 1.0 + floor * floor, 1e-12);
  }

  RunResult r = continue_from("-1234.5 6 16\n40 5 30\n4 3 1\n#form Variance F  1  2\n#form Variance F  1  2\n");
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows("Matrix of \"BestPoint\" is no covariance matrix (not positive semi-definite)")) << r.screen;
  EXPECT_FALSE(r.shows("starting values is")) << r.screen;
}

// Each fault of the file is named with its line: a value that is no
// number, a line beginning with "#" (the forms of the parameters) within
// the matrices, a line of values after them, a file that ends too soon, a
// line longer than any a best point file holds (anywhere: after the
// matrices it would hide the forms and the point's checksum).  A file
// that is there but cannot be read stops the continuation, which would
// otherwise report estimates from the parameter file's start as those of
// the file; a file of another number of parameters, or none, leaves the
// start of the parameter file in force.
TEST_F(BestPoint, ForeignOrBrokenFileChangesNothing) {
  const std::string wide(2000000, ' ');
  const std::string long_head = "-1234.5 6 16" + wide + "\n41 6 31\n21 4 11\n";
  const std::string long_form = "-1234.5 6 16\n41 6 31\n21 4 11\n#form Variance F  1  2\n#form Variance F" + wide + "1 2\n";
  const struct {
    const char* what;
    const char* file;  // nullptr: no file
    const char* shows;
  } cases[] = {
      {"five parameters", "-1234.5 5 16\n41 6 31\n21 4\n",
       " Reading \"BestPoint\" - Mismatch in no. of parameters!\n"
       " No. of parameters expected = 6\n"
       " No. of parameters found    = 5\n"
       "  ... ignoring input from this file !!!\n"},
      {"cut short", "-1234.5 6 16\n41 6 31\n21 4\n",
       " Encountered some sort of error in reading \"BestPoint\"\n  ... error code  -1   random effect 1\n"
       "  ... the file ends after line 3 of \"BestPoint\", within the values of the matrices\n"},
      {"not a number", "-1234.5 6 16\n41 x 31\n21 4 11\n",
       "random effect 0\n  ... line 2 of \"BestPoint\": \"x\" is no number\n"},
      {"log L no number", "logL 6 16\n41 6 31\n21 4 11\n", "line 1 of \"BestPoint\": \"logL\" is no number"},
      {"forms first", "-1234.5 6 16\n#form Variance F  1  2\n#form Variance F  1  2\n41 6 31\n21 4 11\n",
       "  ... error code  59   random effect 0\n  ... line 2 of \"BestPoint\": \"#form Variance F  1  2\" stands within the "
       "values of the matrices: the lines beginning with \"#\" (\"#form\", the forms of the parameters) follow the last "
       "matrix\n"},
      {"forms between", "-1234.5 6 16\n41 6 31\n# animal\n21 4 11\n",
       "random effect 1\n  ... line 3 of \"BestPoint\": \"# animal\" stands within the values of the matrices"},
      // the point of a model with a third matrix: its last record would be
      // passed over, and its first two taken for this model's
      {"values after the matrices", "-1234.5 6 16\n41 6 31\n21 4 11\n 2 0.5 3\n#form Variance F  1  2\n",
       "  ... error code  59   random effect 1\n  ... line 4 of \"BestPoint\": \"2 0.5 3\" stands after the last matrix: "
       "the 2 matrices of this model (residual first, then the random effects in order) end before it, so the file "
       "holds the point of another model\n"},
      {"values after the forms", "-1234.5 6 16\n41 6 31\n21 4 11\n#form Variance F  1  2\n#form Variance F  1  2\n5\n",
       "  ... line 6 of \"BestPoint\": \"5\" stands after the last matrix"},
      {"long first line", long_head.c_str(),
       "error code  60   random effect -9\n  ... line 1 of \"BestPoint\" is longer than 1048576 characters"},
      {"long form line", long_form.c_str(),
       "error code  60   random effect 1\n  ... line 5 of \"BestPoint\" is longer than 1048576 characters, which no line "
       "of a best point file is\n"},
      // counts that are no whole number within 64 bits
      {"count 1e308", "-1234.5 1e308 16\n41 6 31\n21 4 11\n", "error code  59   random effect -9"},
      {"count -1e19", "-1234.5 -1e19 16\n41 6 31\n21 4 11\n", "error code  59   random effect -9"},
      {"count 6.5", "-1234.5 6.5 16\n41 6 31\n21 4 11\n", "error code  59   random effect -9"},
      {"no file", nullptr, "random effect -9"},
  };
  for (const auto& c : cases) {
    reset_state();
    std::remove("BestPoint");
    if (c.file) write_file("BestPoint", c.file);
    set_model(2, kBivariate);
    options.continew = true;
    aireml();
    RunResult r = run([] { covs2parvec(true, false); });
    EXPECT_TRUE(r.shows(c.shows)) << c.what << "\n" << r.screen;
    const bool passed_over = c.file == nullptr || std::string(c.what) == "five parameters";
    if (!passed_over) {
      EXPECT_TRUE(r.stopped) << c.what << r.screen;
      EXPECT_TRUE(r.shows(" ... the program writes this file whole and readable: it was changed or damaged - restore it\n"
                          "      or run without -c from the VARIANCE blocks of the parameter file\n"))
          << c.what << "\n" << r.screen;
      EXPECT_FALSE(r.shows("all input from this file ignored")) << c.what;
      continue;
    }
    ASSERT_FALSE(r.stopped) << c.what << r.screen;
    EXPECT_EQ(estimates.xbest, -5e35) << c.what;  // this run may still save its best point
    EXPECT_NE(slurp("ListofCovs").find("   3  COVS Z 2 2           30.000000    \n"), std::string::npos)
        << c.what;
    EXPECT_NEAR(estimates.parvec(1), std::sqrt(40.0), 1e-12);
  }

  // a sampling run cannot do without it
  reset_state();
  std::remove("BestPoint");
  set_model(2, kBivariate);
  options.continew = options.aisample_only = true;
  aireml();
  RunResult r = run([] { covs2parvec(true, false); });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.shows(" ... --sample needs BestPoint from previous run"));
}

// Later runs start from the best point: one that cannot be saved stops
// the run, rather than leave an earlier point in its place.
TEST_F(BestPoint, UnwritableFileStopsTheRun) {
  set_model(1, {{1, {40}}, {1, {20}}});
  aireml();
  run([] { covs2parvec(true, false); });
  estimates.parbest = estimates.parvec;
  filenames.bestfile = "no_such_dir/BestPoint";
  RunResult r = run([] { writebestpoint(0, 0); });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("ERROR writing file \"no_such_dir/BestPoint\" - No such file or directory")) << r.screen;
  EXPECT_TRUE(r.logs("ERROR writing file \"no_such_dir/BestPoint\"")) << r.log;
}

TEST_F(BestPoint, StartingValuesAgainstRawVariances) {
  // raw variance 100 (standard deviation 10)
  const struct {
    double start;
    bool continew, dare;
    bool stops;
    const char* shows;  // "" nothing at all
    bool pauses;
  } cases[] = {
      {-1, false, false, true, "AAAARGH - Starting value for variance is negative!", false},
      {0.5, false, false, false, "less than 1% of raw variance", true},
      {0.5, true, false, false, "less than 1% of raw variance", false},
      {1, false, false, false, "", false},
      {100, false, false, false, "", false},
      {499, false, false, false, "Starting value for variance component exceeds raw variance", true},
      {500, false, false, true, "Value exceeds 5 times raw value - I cowardly refuse!", false},
      {500, false, true, false, "", false},
  };
  for (const auto& c : cases) {
    reset_state();
    set_model(1, {{1, {50}}, {1, {c.start}}});
    means.tr_var(1) = 10.0;
    options.continew = c.continew;
    options.daredevil = c.dare;
    options.batchrun = false;  // a pause reads a line
    std::istringstream answer("\n");
    std::streambuf* keep = std::cin.rdbuf(answer.rdbuf());
    RunResult r = run(checkraw);
    std::cin.rdbuf(keep);
    const std::string& screen = r.screen;
    const bool stopped = r.stopped;
    EXPECT_EQ(stopped, c.stops) << c.start;
    if (*c.shows) {
      EXPECT_NE(screen.find(c.shows), std::string::npos) << c.start << screen;
      EXPECT_NE(screen.find("   random effect no. 1 eff1"), std::string::npos) << screen;
      // the refusal says how to go on all the same
      EXPECT_EQ(screen.find(" To start from this value all the same, give run option --dare\n") != std::string::npos,
                c.start == 500)
          << screen;
    } else {
      EXPECT_EQ(screen, "") << c.start;
    }
    EXPECT_EQ(r.shows("Programmed \"pause\""), c.pauses) << c.start << screen;
  }
}

// In a random regression the check takes each coefficient's variance on
// the scale of the trait: times the largest square of its basis function
// over the levels of the control variable.  Raw variance 100; an effect of
// order 2 whose intercept's basis is sqrt(1/2) and whose slope's is
// sqrt(3/2) x at x = -1, 0, 1 (normalised Legendre polynomials), so a
// slope started at 400 counts 600 and is refused, where a plain variance
// of 400 would pass with a caution; small coefficient variances are no
// warning (a higher coefficient is small by nature).
TEST_F(BestPoint, CoefficientVariancesOnTheScaleOfTheTrait) {
  const struct {
    double slope;
    bool dare;
    bool stops;
    const char* shows;  // "" nothing at all
  } cases[] = {
      {0.5, false, false, ""},  // 0.75 on the trait's scale: below 1%, no warning
      {50, false, false, ""},
      {100, false, false, "Starting value for variance component exceeds raw variance"},  // 150
      {400, false, true, "Value exceeds 5 times raw value - I cowardly refuse!"},         // 600
      {400, true, false, ""},
      {-1, false, true, "AAAARGH - Starting value for variance is negative!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slope);
    reset_state();
    set_model(1, {{1, {50}}, {2, {60, 0, c.slope}}});
    options.randreg = true;
    options.daredevil = c.dare;
    options.batchrun = true;  // the caution's pause is passed over
    means.tr_var(1) = 10.0;
    model.kkmeta.alloc("kkmeta", 0, 1, 0);
    model.kkmeta(1) = 1;
    model.ksfit.alloc("ksfit", 1, 1, 1, 1, 2);
    auto& ph = phimat;
    ph.nphi = 1;
    ph.mlev = 3;
    ph.mfun = 2;
    ph.phiv.assign(6, 0.0);
    ph.kkphi.alloc("kkphi", 1, 4, 1, 1, 1);
    for (int l = 1; l <= 3; ++l) {
      ph.phi(l, 1, 1) = std::sqrt(0.5);
      ph.phi(l, 2, 1) = std::sqrt(1.5) * (l - 2);
    }
    levels.mm_nlev.alloc("mm_nlev", 1, 1, 1, 1, 3);
    RunResult r = run(checkraw);
    EXPECT_EQ(r.stopped, c.stops);
    if (*c.shows) {
      EXPECT_TRUE(r.shows(c.shows)) << r.screen;
      EXPECT_TRUE(r.shows("   random effect no. 1 eff1  coefficient 2")) << r.screen;
      EXPECT_TRUE(r.shows(" on the scale of the trait")) << r.screen;
    } else {
      EXPECT_EQ(r.screen, "");
    }
  }
}

}  // namespace zl::testing

// The list of covariance components as every route takes it, and the
// counts of the data that the best point file records for the runs that
// read no data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cov_fixture.h"
#include "covariance/bestpoint.h"
#include "covariance/pointdata.h"
#include "covariance/residualvars.h"
#include "covariance/variances.h"
#include "io/fmt.h"
#include "state/combinations.h"
#include "state/options.h"

namespace zl::testing {

class ListOfComponents : public CovTest {
 protected:
  // Three traits, traits 1 and 2 with repeated records: residual, an
  // effect A of order 3, the PEQ effect B second (its list elements are
  // (1,1) (1,2) (1,3) (2,2) (2,3), the pair of trait 3 alone is none).
  static void peq_second() {
    reset_state();
    options.batchrun = true;
    set_model(3, {{3, {10, 1, 2, 20, 3, 30}}, {3, {4, 0.4, 0.5, 5, 0.6, 6}}, {3, {7, 0.7, 0.8, 8, 0.9, 9}}});
    residualvars.peq_model = true;
    residualvars.krndpeq = 2;
    numbers.mxobs(1) = 3;
    numbers.mxobs(2) = 2;
    aireml();
  }
};

// "BestPoint" holds the matrices in model order, the PEQ effect with every
// element; the list, and so the vector read from the file, has the PEQ
// effect right after the residual and only its elements of traits with
// repeated records: each value stands at the position of its name.
TEST_F(ListOfComponents, BestPointReadInTheOrderOfTheList) {
  peq_second();
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_EQ(list_matrices(), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(matrix_components(2), 5);
  EXPECT_EQ(estimates.nsigs, 6 + 5 + 6);
  write_file("BestPoint", "-100 17 50\n11 1.1 2.1 21 3.1 31\n41 4.1 5.1 51 6.1 61\n71 7.1 8.1 81 9.1 91\n");
  double like = 0.0;
  r = run([&] { EXPECT_TRUE(readbestpoint(11, estimates.covvec, like, false)); });
  ASSERT_FALSE(r.stopped) << r.screen;
  // every component at the position of its name, in any matrix
  const struct {
    int k, i, j;
    double v;
  } want[] = {{0, 1, 1, 11}, {0, 2, 3, 3.1}, {2, 1, 1, 71}, {2, 1, 3, 8.1}, {2, 2, 3, 9.1}, {1, 1, 1, 41}, {1, 3, 3, 61}};
  for (const auto& w : want) {
    const int c = component_position(w.k, w.i, w.j);
    ASSERT_GT(c, 0) << w.k << w.i << w.j;
    EXPECT_EQ(estimates.covvec(c), w.v) << c;
    EXPECT_EQ(fmt::trim(estimates.covnames(c)), fmt::trim(cov_name("COVS", w.k, w.i, w.j))) << c;
  }
  EXPECT_EQ(component_position(2, 3, 3), 0);  // no component: trait 3 has single records
  EXPECT_EQ(component_position(2, 2, 1), component_position(2, 1, 2));
  EXPECT_EQ(component_position(2, 1, 1), 7);
  EXPECT_EQ(component_position(1, 1, 1), 12);
}

// The counts of the data go to the file after the forms, and a run that
// reads no data takes them into the records they came from; a file
// without them, or with counts of another model, leaves the records as a
// run without data has them, and the screen says what the results take.
TEST_F(ListOfComponents, CountsOfTheDataWrittenAndRestored) {
  peq_second();
  combinations.pairs(2, 1) = 40;
  combinations.pairs(3, 1) = 0;
  combinations.pairs(3, 2) = 7;
  combinations.same_time.alloc("sametime", 1, 3, 1, 3, 0);
  combinations.same_time(1, 2) = 5;
  residualvars.repeat_resids = "TSELECT";
  RunResult r = run([] { covs2parvec(true, false); });
  ASSERT_FALSE(r.stopped) << r.screen;
  estimates.parbest = estimates.parvec;
  estimates.xbest = -100;
  r = run([] { writebestpoint(0, 0); });
  ASSERT_FALSE(r.stopped) << r.screen;
  const std::string written = slurp("BestPoint");
  const std::string counts = "#data repeats 3 2 1\n#data together 40 0 7\n#data sametime 5 0 0\n";
  ASSERT_NE(written.find(counts), std::string::npos) << written;
  EXPECT_LT(written.rfind("#form"), written.find(counts)) << written;  // after the forms, to the end
  EXPECT_EQ(written.substr(written.find(counts)), counts) << written;

  // the run that reads no data takes them
  auto no_data = [] {
    numbers.mxobs.dealloc();
    numbers.nq_repeats = numbers.nq_single = 0;
    combinations.pairs.dealloc();
    combinations.same_time.dealloc();
  };
  no_data();
  r = run([] { restore_point_data(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_FALSE(r.shows("records no counts")) << r.screen;
  ASSERT_TRUE(numbers.mxobs.allocated());
  EXPECT_EQ(numbers.mxobs(1), 3);
  EXPECT_EQ(numbers.mxobs(3), 1);
  EXPECT_EQ(numbers.nq_repeats, 2);
  EXPECT_EQ(numbers.nq_single, 1);
  EXPECT_EQ(combinations.pairs(2, 1), 40);
  EXPECT_EQ(combinations.pairs(3, 1), 0);
  EXPECT_EQ(combinations.same_time(1, 2), 5);
  EXPECT_EQ(combinations.same_time(2, 3), 0);

  // files without the counts, or with counts of another number of traits
  const std::string head = written.substr(0, written.find("#data"));
  for (const std::string& tail : {std::string(), std::string("#data repeats 3 2\n#data together 40\n")}) {
    SCOPED_TRACE(tail);
    write_file("BestPoint", head + tail);
    no_data();
    r = run([] { restore_point_data(); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_TRUE(r.shows(" \"BestPoint\" records no counts of the data that fit this model (a file of an earlier")) << r.screen;
    for (const char* said : {"every trait as having repeated records", "every pair of traits as recorded together",
                             "the traits recorded together as recorded at one time (RPTCOV TSELECT)",
                             "(-c --aireml1) writes \"BestPoint\" anew with them"})
      EXPECT_TRUE(r.shows(said)) << said << r.screen;
    // as the list of a run without counts has it: every PEQ element
    EXPECT_EQ(numbers.nq_repeats, 3);
    EXPECT_FALSE(combinations.pairs.allocated());
    EXPECT_FALSE(combinations.same_time.allocated());
  }
}

// The "#data" lines: kinds this version does not know and lines whose
// counts are no counts are passed over.
TEST_F(ListOfComponents, LinesParsedByKind) {
  const struct {
    std::vector<std::string> lines;
    bool repeats, together, classes;
  } cases[] = {
      {{"#data repeats 3 1", "#data classes 4 0 2"}, true, false, true},
      {{"#data repeats 3 -1", "#data together 2.5"}, false, false, false},
      {{"#data weights 1 2", "#form Variance F  1", "#data together 0"}, false, true, false},
      {{"#datarepeats 3 1", " #data repeats 3"}, false, false, false},
  };
  for (const auto& c : cases) {
    const PointData d = parse_point_data(c.lines);
    EXPECT_EQ(d.repeats.has_value(), c.repeats) << c.lines[0];
    EXPECT_EQ(d.together.has_value(), c.together) << c.lines[0];
    EXPECT_EQ(d.classes.has_value(), c.classes) << c.lines[0];
  }
  const PointData d = parse_point_data({"#data classes 4 0 2"});
  ASSERT_TRUE(d.classes);
  EXPECT_EQ(*d.classes, (std::vector<std::int64_t>{4, 0, 2}));
}

// A residual class without records in a random regression analysis: the
// count of each class is written, and taken back by a run without data,
// which then holds the class as the estimation does.
TEST_F(ListOfComponents, EmptyResidualClassRestored) {
  reset_state();
  options.batchrun = true;
  set_model(1, {{1, {15}}, {1, {30}}});
  options.randreg = true;
  model.rr_resteps = 3;
  model.me_nlevels.alloc("me_nlev", 1, 3, 0);
  model.me_nlevels(1) = 3;
  model.me_nlevels(3) = 2;
  const std::vector<std::string> lines = point_data_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "#data classes 3 0 2");
  write_file("BestPoint", "-10 3 20\n15 15 15\n30\n" + lines.back() + "\n");
  model.me_nlevels.dealloc();
  EXPECT_FALSE(residual_class_empty(2));
  RunResult r = run([] { restore_point_data(); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(residual_class_empty(2));
  EXPECT_FALSE(residual_class_empty(1));
}

}  // namespace zl::testing

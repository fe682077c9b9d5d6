// The pre-processed routes against the plain one.  Each row of the table
// runs one model of tests/cases/preproc_routes on its plain files and on
// the pre-processed files written from them (preproc_files.h): pre-processed
// data (--dpproc), a pre-processed pedigree (--ppproc) or both; the two
// runs must give the same log L, estimates with their labels, solutions
// (read back to the plain codes), residuals and counts of repeated records.
// The refusals: what the pre-processed routes cannot take stops the run
// naming it, and the checks of the data stop it as on the plain route.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "case_edits.h"
#include "preproc_files.h"
#include "test_files.h"

// named, not anonymous: the unity build compiles the e2e tests together
namespace preproc_routes_e2e {

namespace fs = std::filesystem;
namespace pp = zl_e2e::preproc;

// Which files are pre-processed.
enum class Route { Data, Pedigree, Both };

// The columns of "d1.dat" and "d2.dat": animal soc dam pe mpe herd sex pen
// age time cov w y1 y2 (a trait-first line: the trait, then all but the
// second trait).  The groups take the dams as data only: the dams 50 and
// 51 have no shares.
const std::string kCols = "a:animal a:soc a:dam r:pe r:mpe f:herd f:sex f:pen c:age v v v";
const std::string kOneLine = kCols + " v v";
const std::string kGroups = "a:animal a:soc v r:pe r:mpe f:herd f:sex f:pen c:age v v v v v";
const std::string kTraitFirst = "T | " + kCols + " v | " + kCols + " v";
// the ages taken as a covariable: values
const std::string kPsp = "a:animal a:soc a:dam r:pe r:mpe f:herd f:sex f:pen v v v v v v";

struct RouteSetup {
  std::string name, folder, par, columns;
  Route route = Route::Both;
  std::string args = "--aireml3";
  // an edit of the parameter file of the pre-processed run, and the lines
  // of "SumEstimates.out" that show it
  std::string pre_from = "", pre_to = "", shows = "";
};

// The run of the program in folder w with args on parameter file par;
// its exit status, the screen in screen.txt.
int run(const fs::path& w, const std::string& args, const std::string& par) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " " + par +
                          " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The options of a route.
std::string route_args(Route r) {
  return r == Route::Data ? "--dpproc" : r == Route::Pedigree ? "--ppproc" : "--dpproc --ppproc";
}

// prepare: folder `plain` made from the setup's case folder (then edited
// by edit), folder `pre` from it with the pre-processed files in place of
// the plain ones, under the same names; the numbering they were written
// with.
pp::Numbering prepare(const RouteSetup& s, const fs::path& plain, const fs::path& pre,
                  const std::function<void(const fs::path&)>& edit = nullptr) {
  zl::testing_cases::copy_cases(plain, s.folder);
  if (edit) edit(plain);
  fs::remove_all(pre);
  fs::copy(plain, pre);
  pp::Numbering n;
  const fs::path par = plain / (s.par + ".par");
  const std::string data = pp::par_word(par, "DATA"), ped = pp::par_word(par, "PEDIGREE");
  const pp::Layout l = pp::layout(s.columns);
  if (s.route != Route::Data && !ped.empty()) {
    int shares = 0;
    for (int k = 2; k < 6; ++k)
      if (pp::par_word(par, "PEDIGREE", k) == "+GGRP") shares = std::atoi(pp::par_word(par, "PEDIGREE", k + 1).c_str());
    pp::write_pedigree(plain / ped, pre / ped, shares, pp::animals(plain / data, l), n);
  }
  if (s.route != Route::Pedigree) pp::write_data(plain / data, pre / data, l, plain, n);
  std::string text;
  if (!s.pre_from.empty()) {
    EXPECT_NE(zl::testing_cases::apply_edit(pre, {s.par + ".par", s.pre_from, s.pre_to}, text), std::string::npos);
  }
  return n;
}

void PrintTo(const RouteSetup& s, std::ostream* os) { *os << s.name; }

class PreprocRoutes : public ::testing::TestWithParam<RouteSetup> {};

TEST_P(PreprocRoutes, FitThePlainRoutesModel) {
  const RouteSetup& s = GetParam();
  const fs::path w = fs::current_path() / ("preproc-" + s.name);
  const pp::Numbering n = prepare(s, w / "plain", w / "pre");
  ASSERT_EQ(run(w / "plain", s.args, s.par), 0) << zl::testing_files::slurp((w / "plain/screen.txt").string());
  ASSERT_EQ(run(w / "pre", s.args + " " + route_args(s.route), s.par), 0)
      << zl::testing_files::slurp((w / "pre/screen.txt").string());
  pp::compare_routes(w / "plain", w / "pre", n, s.route != Route::Data, s.shows);
}

// The five faults of these routes are rows: a PEQ effect with repeated
// records of two traits (peq2), the animals of a pedigree (every row
// with it), the order check and the counts of repeated records (ide,
// peq1, peq2, tselect, traitfirst, mrr), a general inverse of levels
// without records (gin, and the single step), genetic groups with a
// pre-processed pedigree (groups, and groups_pedigree with the plain data).
INSTANTIATE_TEST_SUITE_P(
    Table, PreprocRoutes,
    ::testing::Values(RouteSetup{"animal", "preproc_routes", "animal", kOneLine},
                      RouteSetup{"animal_solvit", "preproc_routes", "animal", kOneLine, Route::Both, "--solvit"},
                      RouteSetup{"covariables", "preproc_routes", "covariables", kOneLine},
                      RouteSetup{"maternal", "preproc_routes", "maternal", kOneLine},
                      RouteSetup{"groups", "preproc_routes", "groups", kGroups},
                      RouteSetup{"groups_pedigree", "preproc_routes", "groups", kGroups, Route::Pedigree},
                      RouteSetup{"ide", "preproc_routes", "ide", kOneLine, Route::Data},
                      RouteSetup{"peq1", "preproc_routes", "peq1", kOneLine},
                      RouteSetup{"rr_het", "preproc_routes", "rr_het", kOneLine, Route::Both, "--aireml3",
                            "  10 20 5.0\n  30 50 5.0", "  1 2 5.0\n  3 5 5.0", "Range"},
                      RouteSetup{"mrr", "preproc_routes", "mrr", kTraitFirst},
                      RouteSetup{"psp", "preproc_routes", "psp", kPsp},
                      RouteSetup{"social", "preproc_routes", "social", kOneLine},
                      RouteSetup{"muv", "preproc_routes", "muv", kOneLine},
                      RouteSetup{"peq2", "preproc_routes", "peq2", kOneLine},
                      RouteSetup{"tselect", "preproc_routes", "tselect", kOneLine},
                      RouteSetup{"traitfirst", "preproc_routes", "traitfirst", kTraitFirst},
                      RouteSetup{"gin", "preproc_routes", "gin", "g:animal f:herd f:sex v", Route::Data},
                      RouteSetup{"sire", "preproc_routes", "sire", "a:sire f:herd f:sex v"},
                      RouteSetup{"s1step", "s1step_animal8", "run", "g:animal f:sex v", Route::Data, "--s1step"}),
    [](const ::testing::TestParamInfo<RouteSetup>& i) { return i.param.name; });

// ---- refusals ----

struct Refusal {
  std::string name;
  RouteSetup setup;
  std::function<void(const fs::path&)> edit_plain, edit_pre;
  std::vector<std::string> lines;  // the screen of the pre-processed run holds each
  bool plain_too = false;          // the plain run stops with them as well
};

// The first occurrence of `from` in file f of folder w becomes `to`.
std::function<void(const fs::path&)> edit(const std::string& f, const std::string& from, const std::string& to) {
  return [=](const fs::path& w) {
    std::string text;
    ASSERT_NE(zl::testing_cases::apply_edit(w, {f, from, to}, text), std::string::npos) << f << ": " << from;
  };
}

// The line of record k (from 0) of file f of folder w moved to the end.
std::function<void(const fs::path&)> move_to_end(const std::string& f, std::size_t k) {
  return [=](const fs::path& w) {
    pp::WordRows rows = pp::read_rows(w / f);
    const auto row = rows[k];
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(k));
    rows.push_back(row);
    pp::write_rows(w / f, rows);
  };
}

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class PreprocRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(PreprocRefusals, StopNamingWhatTheRouteCannotTake) {
  const Refusal& r = GetParam();
  const fs::path w = fs::current_path() / ("preproc-refused-" + r.name);
  prepare(r.setup, w / "plain", w / "pre", r.edit_plain);
  if (r.edit_pre) r.edit_pre(w / "pre");
  ASSERT_EQ(run(w / "pre", r.setup.args + " " + route_args(r.setup.route), r.setup.par), 1);
  const std::string pre = zl::testing_files::slurp((w / "pre/screen.txt").string());
  for (const auto& l : r.lines) EXPECT_NE(pre.find(l), std::string::npos) << l << "\n" << pre;
  if (!r.plain_too) return;
  ASSERT_EQ(run(w / "plain", r.setup.args, r.setup.par), 1);
  const std::string plain = zl::testing_files::slurp((w / "plain/screen.txt").string());
  for (const auto& l : r.lines) EXPECT_NE(plain.find(l), std::string::npos) << l << "\n" << plain;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreprocRefusals,
    ::testing::Values(
        // animals coded by identities beside pre-processed data
        Refusal{"identities",
                {"identities", "preproc_routes", "animal", kOneLine, Route::Data},
                nullptr,
                nullptr,
                {"Pre-processed data (--dpproc) with a pedigree file of identities - not available",
                 "... the data code the animals of \"animal\" (NRM) by their running numbers, the lines of a "
                 "pre-processed pedigree file",
                 "... give the pedigree file pre-processed too (--ppproc, manual section 4.1), or run without --dpproc"}},
        Refusal{"interaction",
                {"interaction", "preproc_routes", "animal", kOneLine},
                edit("animal.par", "FIX sex", "FIX herd*sex"),
                nullptr,
                {"Pre-processed data (--dpproc) with the interaction \"herd*sex\" - not available"}},
        // what a pre-processed pedigree line does not hold: sexes, a
        // maternal grand-dam
        Refusal{"xlinked",
                {"xlinked", "manual_xlinked", "xlinked", "a:animal a:xanim f:sex v", Route::Pedigree},
                nullptr,
                nullptr,
                {"Pre-processed pedigree (--ppproc) with the X-linked effect \"xanim\" (SEX) - not available",
                 "... its lines hold no sexes, which X-linked relationships need",
                 "... give the pedigree file of identities, and run without --ppproc"}},
        Refusal{"dosage",
                {"dosage", "preproc_routes", "animal", kOneLine, Route::Pedigree},
                edit("animal.par", "PEDIGREE p.ped", "PEDIGREE p.ped +SEX-0.5"),
                nullptr,
                {"Pre-processed pedigree (--ppproc) with a dosage compensation factor (+SEX) - not available"}},
        Refusal{"sire_mgd",
                {"sire_mgd", "design_sire", "mgd", "a:sire f:herd v", Route::Pedigree},
                nullptr,
                nullptr,
                {"Pre-processed pedigree (--ppproc) with SIRE+MGD - not available"}},
        // the checks of the data, as on the plain route
        Refusal{"nonconsecutive",
                {"nonconsecutive", "preproc_routes", "repeat", kOneLine},
                move_to_end("d2.dat", 0),
                nullptr,
                {"ERROR: Data file out of order? Non-consecutive records!", "  ... individual ID              21"},
                true},
        Refusal{"no_rptcov",
                {"no_rptcov", "preproc_routes", "peq2", kOneLine},
                edit("peq2.par", "  RPTCOV ALIGNED\n", ""),
                nullptr,
                {"via option RPTCOV -- but this has not been set!"},
                true},
        Refusal{"peq_alone",
                {"peq_alone", "preproc_routes", "ide", kOneLine, Route::Data},
                edit("ide.par", "RAN pe IDE", "RAN pe PEQ"),
                nullptr,
                {"Error ? - Model has only one random effect fitted", "which has covariance structure \"PEQ\""},
                true},
        // codes beyond the levels of a pre-processed pedigree or inverse
        Refusal{"beyond_pedigree",
                {"beyond_pedigree", "preproc_routes", "animal", kOneLine},
                nullptr,
                [](const fs::path& w) {
                  pp::WordRows rows = pp::read_rows(w / "d1.dat");
                  rows[3][0] = "99";
                  pp::write_rows(w / "d1.dat", rows);
                },
                {"Genetic effect code in data beyond the animals of the pre-processed pedigree : animal 99",
                 "the code of an animal is its line in the pedigree file, 1 to 45",
                 "-- the problem is most likely at record = 4"}},
        Refusal{"beyond_inverse",
                {"beyond_inverse", "preproc_routes", "gin", "g:animal f:herd f:sex v", Route::Data},
                nullptr,
                [](const fs::path& w) {
                  pp::WordRows rows = pp::read_rows(w / "gin.dat");
                  rows[5][0] = "44";
                  pp::write_rows(w / "gin.dat", rows);
                },
                {"pre-processed data (--dpproc) code 44 of \"animal\" beyond the 41 rows of its G-inverse"}}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return i.param.name; });

}  // namespace preproc_routes_e2e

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
#include <map>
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
  // edits of the plain files before the pre-processed ones are written
  // from them, and further edits of the pre-processed run's files
  std::vector<zl::testing_cases::Edit> plain_edits = {}, pre_edits = {};
  std::function<void(const fs::path&)> edit_plain = nullptr;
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
  std::string text;
  for (const auto& e : s.plain_edits) EXPECT_NE(zl::testing_cases::apply_edit(plain, e, text), std::string::npos) << e.from;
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
  if (!s.pre_from.empty()) {
    EXPECT_NE(zl::testing_cases::apply_edit(pre, {s.par + ".par", s.pre_from, s.pre_to}, text), std::string::npos);
  }
  for (const auto& e : s.pre_edits) EXPECT_NE(zl::testing_cases::apply_edit(pre, e, text), std::string::npos) << e.from;
  return n;
}

void PrintTo(const RouteSetup& s, std::ostream* os) { *os << s.name; }

class PreprocRoutes : public ::testing::TestWithParam<RouteSetup> {};

TEST_P(PreprocRoutes, FitThePlainRoutesModel) {
  const RouteSetup& s = GetParam();
  const fs::path w = fs::current_path() / ("preproc-" + s.name);
  const pp::Numbering n = prepare(s, w / "plain", w / "pre", s.edit_plain);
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
                      // an RRC range leaves out the records of the ages outside it on
                      // both routes: on the pre-processed one the codes 2 to 4 of the
                      // ages 20 to 40 (once refused: code 1 stood in no record);
                      // the animals recorded at 10 only are recorded at 20, so that
                      // every level of "pe" keeps a record
                      RouteSetup{"rr_range", "preproc_routes", "rr_het", kOneLine, Route::Both, "--aireml3", "", "",
                                 "Range", {{"rr_het.par", "RRC age", "RRC age(20-40)"}},
                                 {{"rr_het.par", "RRC age(20-40)", "RRC age(2-4)"},
                                  {"rr_het.par", "  10 20 5.0\n  30 50 5.0", "  1 2 5.0\n  3 5 5.0"}},
                                 [](const fs::path& w) {
                                   pp::WordRows rows = pp::read_rows(w / "d2.dat");
                                   std::map<std::string, int> ages;
                                   for (const auto& r : rows) ages[r[3]] += r[8] == "10" ? 1 : 100;
                                   for (auto& r : rows)
                                     if (ages[r[3]] < 100) r[8] = "20";
                                   pp::write_rows(w / "d2.dat", rows);
                                 }},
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

// Value `value` into column col of record row (both from 0) of file f of
// folder w.
std::function<void(const fs::path&)> set_cell(const std::string& f, std::size_t row, std::size_t col,
                                              const std::string& value) {
  return [=](const fs::path& w) {
    pp::WordRows rows = pp::read_rows(w / f);
    ASSERT_LT(row, rows.size()) << f;
    ASSERT_LT(col, rows[row].size()) << f;
    rows[row][col] = value;
    pp::write_rows(w / f, rows);
  };
}

// The stop of a code that is not a whole number, in record 2 of file f.
std::string fraction(const std::string& f, const std::string& column, const std::string& value) {
  return "***** ERROR : code is not a whole number - data file \"" + f + "\", record 2 (line 2), column \"" + column +
         "\": " + value;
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
                {"pre-processed data (--dpproc) code 44 of \"animal\" beyond the 41 rows of its G-inverse"}},
        // a code that is not a whole number stops both routes alike, naming
        // the file, the record, its line, the column and the value: each
        // was cut to the whole number below it (1e-320 to 0), the times of
        // TSELECT too (1.5 shared the residual covariance of time 1)
        Refusal{"herd_fraction",
                {"herd_fraction", "preproc_routes", "animal", kOneLine},
                set_cell("d1.dat", 1, 5, "12.5"),
                set_cell("d1.dat", 1, 5, "12.5"),
                {fraction("d1.dat", "herd", "12.5"),
                 "... the codes of effects, subjects, control variables and times are whole numbers as they"},
                true},
        // (the pre-processed herds are numbered with 1e-320 taken for a
        // fourth herd, 0)
        Refusal{"herd_tiny",
                {"herd_tiny", "preproc_routes", "animal", kOneLine},
                [](const fs::path& w) {
                  set_cell("d1.dat", 1, 5, "1e-320")(w);
                  edit("animal.par", "herd 3", "herd 4")(w);
                },
                set_cell("d1.dat", 1, 5, "1e-320"),
                {fraction("d1.dat", "herd", "1e-320")},
                true},
        Refusal{"sex_fraction",
                {"sex_fraction", "preproc_routes", "animal", kOneLine},
                set_cell("d1.dat", 1, 6, "2.9"),
                set_cell("d1.dat", 1, 6, "2.9"),
                {fraction("d1.dat", "sex", "2.9")},
                true},
        Refusal{"ide_fraction",
                {"ide_fraction", "preproc_routes", "ide", kOneLine, Route::Data},
                set_cell("d2.dat", 1, 3, "2.5"),
                set_cell("d2.dat", 1, 3, "2.5"),
                {fraction("d2.dat", "pe", "2.5")},
                true},
        Refusal{"rrc_fraction",
                {"rrc_fraction", "preproc_routes", "rr_het", kOneLine},
                set_cell("d2.dat", 1, 8, "2.5"),
                set_cell("d2.dat", 1, 8, "2.5"),
                {fraction("d2.dat", "age", "2.5")},
                true},
        // beside an RRC range too, outside it as well as inside (4.5 was
        // taken for a value above 2 to 4 and its record left out)
        Refusal{"rrc_range_above",
                {"rrc_range_above", "preproc_routes", "rr_het", kOneLine, Route::Both, "--aireml3", "", "", "",
                 {{"rr_het.par", "RRC age", "RRC age(20-40)"}},
                 {{"rr_het.par", "RRC age(20-40)", "RRC age(2-4)"},
                  {"rr_het.par", "  10 20 5.0\n  30 50 5.0", "  1 2 5.0\n  3 5 5.0"}}},
                set_cell("d2.dat", 1, 8, "40.5"),
                set_cell("d2.dat", 1, 8, "4.5"),
                {fraction("d2.dat", "age", "4.5")}},
        Refusal{"rrc_range_tiny",
                {"rrc_range_tiny", "preproc_routes", "rr_het", kOneLine, Route::Both, "--aireml3", "", "", "",
                 {{"rr_het.par", "RRC age", "RRC age(20-40)"}},
                 {{"rr_het.par", "RRC age(20-40)", "RRC age(2-4)"},
                  {"rr_het.par", "  10 20 5.0\n  30 50 5.0", "  1 2 5.0\n  3 5 5.0"}}},
                set_cell("d2.dat", 1, 8, "1e-320"),
                set_cell("d2.dat", 1, 8, "1e-320"),
                {fraction("d2.dat", "age", "1e-320")},
                true},
        Refusal{"gin_fraction",
                {"gin_fraction", "preproc_routes", "gin", "g:animal f:herd f:sex v", Route::Data},
                set_cell("gin.dat", 1, 0, "522.5"),
                set_cell("gin.dat", 1, 0, "2.5"),
                {"***** ERROR : code is not a whole number - data file \"gin.dat\", record 2 (line 2), column \"animal\":"},
                true},
        Refusal{"time_fraction",
                {"time_fraction", "preproc_routes", "tselect", kOneLine},
                set_cell("d2.dat", 1, 9, "1.5"),
                nullptr,
                {fraction("d2.dat", "time", "1.5")},
                true},
        // a pre-processed pedigree line: its inbreeding from 0 to below 1,
        // its sire and dam apart as in a plain file, its variance the one
        // its parents' inbreeding gives (animal 9, parents 2 and 6 on lines
        // 2 and 6, not inbred: 0.5)
        Refusal{"inbreeding_above_1",
                {"inbreeding_above_1", "preproc_routes", "animal", kOneLine, Route::Pedigree},
                nullptr,
                set_cell("p.ped", 8, 3, "1.5"),
                {"***** ERROR in pre-processed pedigree file : inbreeding coefficient outside 0 to below 1",
                 "record no. 9 (line 9 of the file)"}},
        Refusal{"inbreeding_negative",
                {"inbreeding_negative", "preproc_routes", "animal", kOneLine, Route::Pedigree},
                nullptr,
                set_cell("p.ped", 8, 3, "-0.5"),
                {"inbreeding coefficient outside 0 to below 1", "record no. 9 (line 9 of the file)"}},
        Refusal{"sire_is_dam",
                {"sire_is_dam", "preproc_routes", "animal", kOneLine, Route::Pedigree},
                set_cell("p.ped", 8, 2, "2"),
                nullptr,
                {"Sire and dam ID identical"},
                true},
        Refusal{"variance_two",
                {"variance_two", "preproc_routes", "animal", kOneLine, Route::Pedigree},
                nullptr,
                set_cell("p.ped", 8, 4, "2"),
                {"***** ERROR in pre-processed pedigree file : Mendelian-sampling variance not the one the parents'"
                 " inbreeding gives",
                 "record no. 9 (line 9 of the file)",
                 "the variance is 0.5 - (F of the sire + F of the dam)/4 = 0.5 (F of the sire 0, of the dam 0); the line"
                 " gives 2"}},
        // each effect holds no more levels than the DATA block gives its
        // column, on both routes, whatever another effect of its kind is
        // given: herd 2 with 3 herds (taken up to 2 x 1.05 + 5), pe 10
        // with 20 animals beside mpe 40 (taken up to 40)
        Refusal{"herd_levels",
                {"herd_levels", "preproc_routes", "animal", kOneLine},
                edit("animal.par", "herd 3", "herd 2"),
                nullptr,
                {"***** ERROR scanning data: too many levels ! *****", "Effect : \"herd\";",
                 "Max.  no. of levels allowed : 2"},
                true},
        Refusal{"pe_levels",
                {"pe_levels", "preproc_routes", "ide", kOneLine, Route::Data},
                [](const fs::path& w) {
                  edit("ide.par", "pe 40", "pe 10")(w);
                  edit("ide.par", "RAN pe IDE", "SUB animal\n  RAN pe IDE\n  RAN mpe IDE")(w);
                  edit("ide.par", "VARIANCE residual 1", "VARIANCE mpe 1\n  2.0\nVARIANCE residual 1")(w);
                },
                nullptr,
                {"***** ERROR scanning data: too many levels ! *****", "Effect : \"pe\";",
                 "Max.  no. of levels allowed : 10"},
                true}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return i.param.name; });

}  // namespace preproc_routes_e2e

// Codes that stand for no level and no animal.  A value of a data column
// of codes that is not a whole number, and a code below the range of its
// column in the data or the pedigree file, stop the run naming the file,
// the record with its line and the column: each was once cut to the whole
// number below it (0.5 in a dam's column to the animal 0, a stop naming
// the pedigree), or taken for an unknown parent (-1), or its pedigree line
// passed over.  The same files with whole codes run.  And a part-results
// matrix whose header names no matrix of the model stops both combination
// routes naming the file and the name.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "case_edits.h"
#include "preproc_files.h"
#include "test_files.h"

// named, not anonymous: the unity build compiles the e2e tests together
namespace code_values_e2e {

namespace fs = std::filesystem;
namespace pp = zl_e2e::preproc;

// The run of the program in folder w with args; its exit status, the
// screen in screen.
int run(const fs::path& w, const std::string& args, std::string& screen) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --batch " + args + " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  screen = zl::testing_files::slurp((w / "screen.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One value put into one cell of a case's file.
struct Mutant {
  std::string name;
  std::string folder, args;          // case folder; options and parameter file
  std::string file;                  // the file changed
  std::size_t row = 0, col = 0;      // its record and column, from 0
  std::string value;
  std::vector<std::string> lines;    // the screen holds each; none: the run ends normally
  std::vector<zl::testing_cases::Edit> edits = {};  // edits of the case before
};

void PrintTo(const Mutant& m, std::ostream* os) { *os << m.name; }

class CodeValues : public ::testing::TestWithParam<Mutant> {};

TEST_P(CodeValues, StopNamingFileLineAndColumn) {
  const Mutant& m = GetParam();
  const fs::path w = fs::current_path() / ("code-values-" + m.name);
  zl::testing_cases::copy_cases(w, m.folder);
  std::string text;
  for (const auto& e : m.edits) ASSERT_NE(zl::testing_cases::apply_edit(w, e, text), std::string::npos) << e.from;
  // the rows keep a header line, whose count the message's line shows
  std::string head;
  for (const auto& l : zl::testing_files::file_lines((w / m.file).string()))
    if (!l.empty() && l[0] == '#') head += l + "\n";
  pp::WordRows rows = pp::read_rows(w / m.file);
  ASSERT_LT(m.row, rows.size());
  ASSERT_LT(m.col, rows[m.row].size());
  rows[m.row][m.col] = m.value;
  pp::write_rows(w / m.file, rows);
  if (!head.empty()) zl::testing_files::write_file((w / m.file).string(), head + zl::testing_files::slurp((w / m.file).string()));

  std::string screen;
  const int status = run(w, m.args, screen);
  if (m.lines.empty()) {
    EXPECT_EQ(status, 0) << screen;
    return;
  }
  EXPECT_EQ(status, 1) << screen;
  for (const auto& l : m.lines) EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;
}

// The stop of a code that is not a whole number in record 2 (line 2).
std::string fraction(const std::string& file, const std::string& column, const std::string& value) {
  return "***** ERROR : code is not a whole number - data file \"" + file + "\", record 2 (line 2), column \"" + column +
         "\": " + value;
}

const std::string kRange = "(column 2: 0 (unknown) or 1 to 2147483647)";

// "d1.dat": animal soc dam pe mpe herd sex pen age time cov w y1 y2;
// "d2.dat" the same with several records an animal; "p.ped" animal, sire,
// dam (record 9 is 9 2 6); "xlinked.ped" a header line, then animal,
// sire, dam, sex (record 3 is 3 1 2 1): a pedigree with sexes is not
// reduced, so its records are checked by the list alone.
INSTANTIATE_TEST_SUITE_P(
    Table, CodeValues,
    ::testing::Values(
        // fractions in the column of a second animal effect: a dam, a
        // social mate, and the animals of a sire model and of an X-linked
        // effect
        Mutant{"dam_half", "preproc_routes", "--setup maternal", "d1.dat", 1, 2, "0.5", {fraction("d1.dat", "dam", "0.5")}},
        Mutant{"dam_tiny", "preproc_routes", "--setup maternal", "d1.dat", 1, 2, "1e-320",
               {fraction("d1.dat", "dam", "1e-320")}},
        Mutant{"dam_below_one", "preproc_routes", "--setup maternal", "d1.dat", 1, 2, "0.999",
               {fraction("d1.dat", "dam", "0.999")}},
        Mutant{"dam_negative_half", "preproc_routes", "--setup maternal", "d1.dat", 1, 2, "-0.5",
               {fraction("d1.dat", "dam", "-0.5")}},
        Mutant{"dam_fourteen_half", "preproc_routes", "--setup maternal", "d1.dat", 1, 2, "14.5",
               {fraction("d1.dat", "dam", "14.5")}},
        Mutant{"soc_half", "preproc_routes", "--setup social", "d1.dat", 1, 1, "0.5", {fraction("d1.dat", "soc", "0.5")}},
        Mutant{"sire_half", "preproc_routes", "--setup sire", "sire.dat", 1, 0, "0.5", {fraction("sire.dat", "sire", "0.5")}},
        Mutant{"xlinked_half", "manual_xlinked", "--setup xlinked", "xlinked.dat", 1, 1, "0.5",
               {fraction("xlinked.dat", "xanim", "0.5")}},
        // whole numbers below the animals' range, in the data
        Mutant{"dam_zero", "preproc_routes", "--setup maternal", "d1.dat", 1, 2, "0",
               {"Error reading pedigrees : invalid animal ID 0",
                "... data file \"d1.dat\", record 2 (line 2), column \"dam\"",
                "... animals are coded by whole numbers from 1 to 2147483647"}},
        Mutant{"xlinked_negative", "manual_xlinked", "--setup xlinked", "xlinked.dat", 1, 1, "-3",
               {"Error reading pedigrees : invalid animal ID -3",
                "... data file \"xlinked.dat\", record 2 (line 2), column \"xanim\""}},
        // and in the pedigree file: a parent below 0 is no unknown parent,
        // an animal below 1 no animal
        Mutant{"sire_negative", "preproc_routes", "--setup maternal", "p.ped", 8, 1, "-1",
               {"***** ERROR(S) in pedigree file", "Invalid sire ID   -1 " + kRange,
                "... pedigree file \"p.ped\", record 9 (line 9)"}},
        Mutant{"dam_negative", "preproc_routes", "--setup maternal", "p.ped", 8, 2, "-5",
               {"Invalid dam ID    -5 (column 3: 0 (unknown) or 1 to 2147483647)", "record 9 (line 9)"}},
        Mutant{"animal_negative", "preproc_routes", "--setup maternal", "p.ped", 8, 0, "-1",
               {"Invalid animal ID -1 (column 1: 1 to 2147483647)", "record 9 (line 9)"}},
        Mutant{"animal_zero", "preproc_routes", "--setup maternal", "p.ped", 8, 0, "0",
               {"Invalid animal ID 0 (column 1: 1 to 2147483647)", "record 9 (line 9)"}},
        Mutant{"xlinked_sire_negative", "manual_xlinked", "--setup xlinked", "xlinked.ped", 2, 1, "-1",
               {"Invalid sire ID   -1 " + kRange, "... pedigree file \"xlinked.ped\", record 3 (line 4)"}},
        Mutant{"xlinked_animal_zero", "manual_xlinked", "--setup xlinked", "xlinked.ped", 2, 0, "0",
               {"Invalid animal ID 0 (column 1: 1 to 2147483647)", "record 3 (line 4)"}},
        // a control variable outside an RRC range is a whole number too:
        // 40.5 and 19.5 were taken for values outside 20 to 40 and their
        // records left out without a word (the pre-processed route in
        // preproc_routes_test)
        Mutant{"rrc_above", "preproc_routes", "--setup rr_het", "d2.dat", 1, 8, "40.5", {fraction("d2.dat", "age", "40.5")},
               {{"rr_het.par", "RRC age", "RRC age(20-40)"}}},
        Mutant{"rrc_below", "preproc_routes", "--setup rr_het", "d2.dat", 1, 8, "19.5", {fraction("d2.dat", "age", "19.5")},
               {{"rr_het.par", "RRC age", "RRC age(20-40)"}}},
        Mutant{"rrc_tiny", "preproc_routes", "--setup rr_het", "d2.dat", 1, 8, "1e-320",
               {fraction("d2.dat", "age", "1e-320")}, {{"rr_het.par", "RRC age", "RRC age(20-40)"}}},
        // whole codes in the same places run
        Mutant{"dam_whole", "preproc_routes", "--setup maternal", "d1.dat", 1, 2, "14", {}},
        Mutant{"xlinked_whole", "manual_xlinked", "--setup xlinked", "xlinked.dat", 1, 1, "3", {}},
        Mutant{"sire_unknown", "preproc_routes", "--setup maternal", "p.ped", 8, 1, "0", {}},
        Mutant{"rrc_bound", "preproc_routes", "--setup rr_het", "d2.dat", 1, 8, "40", {},
               {{"rr_het.par", "RRC age", "RRC age(20-40)"}}}),
    [](const ::testing::TestParamInfo<Mutant>& i) { return i.param.name; });

// ---- part-results files ----

struct MisnamedPart {
  std::string name;
  std::string from, to;  // the header of the residual block of "EstimSubSet1+2.dat" edited
};

void PrintTo(const MisnamedPart& m, std::ostream* os) { *os << m.name; }

class PartNames : public ::testing::TestWithParam<MisnamedPart> {};

// The matrix of "Residuax" was combined into no matrix: --itsum gave a
// residual covariance of traits 1 and 2 of 0 in place of 3, with a note
// that no part held them; --pool stopped.  Both stop, naming the file and
// the name.
TEST_P(PartNames, StopOnBothRoutes) {
  const MisnamedPart& m = GetParam();
  const fs::path w = fs::current_path() / ("part-names-" + m.name);
  std::string text, screen;

  // iterative summation over the three pairs of traits
  zl::testing_cases::copy_cases(w / "itsum", "parts_itsum_consistent");
  ASSERT_NE(zl::testing_cases::apply_edit(w / "itsum", {"EstimSubSet1+2.dat", m.from, m.to}, text), std::string::npos);
  EXPECT_EQ(run(w / "itsum", "--itsum full.par", screen), 1) << screen;
  for (const std::string l : {"ITSUMCOV: Error reading part-results file \"EstimSubSet1+2.dat\"",
                              "line 3 : the matrix header names", "... the matrices of the model: \"Residual\", \"animal\""})
    EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;
  EXPECT_EQ(screen.find("Output files"), std::string::npos) << screen;

  // pooling of two of them
  zl::testing_cases::copy_cases(w / "pool", "pool_part_value_huge parts_itsum_consistent/EstimSubSet1+2.dat");
  ASSERT_NE(zl::testing_cases::apply_edit(w / "pool", {"EstimSubSet1+2.dat", m.from, m.to}, text), std::string::npos);
  EXPECT_EQ(run(w / "pool", "--pool full.par", screen), 1) << screen;
  for (const std::string l : {"Mismatch in model/random effects names", "File: \"EstimSubSet1+2.dat\" 1",
                              "Name in model: \"Residual\"", "Name in file: \""})
    EXPECT_NE(screen.find(l), std::string::npos) << l << "\n" << screen;
}

INSTANTIATE_TEST_SUITE_P(Table, PartNames,
                         ::testing::Values(MisnamedPart{"misspelt", "    Residual", "    Residuax"},
                                           MisnamedPart{"shifted", "   0   2    Residual", "   0   2   Residual"},
                                           MisnamedPart{"comma", "    Residual", "    Residual,"}),
                         [](const ::testing::TestParamInfo<MisnamedPart>& i) { return i.param.name; });

}  // namespace code_values_e2e

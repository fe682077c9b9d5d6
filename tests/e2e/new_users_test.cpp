// What new users met: each row of the table is one run of the real
// program in a folder of its own, built from case folders and edits of
// their files (or written by the row itself), and what the screen and the
// files must show afterwards: the sound behaviour, a stop that names what
// is wrong, or the right result.  Runs on every build, the Release build
// included.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace new_users {

namespace fs = std::filesystem;
using zl::testing_files::slurp;

// The first occurrence of `from` in `file` becomes `to`.
struct Edit {
  std::string file, from, to;
};

// One run: the case folders (or files of them) copied in order, the edits,
// a step of the row's own before each run (writing or touching files),
// the runs' options, their exit statuses, fragments the screen of the
// last run must hold and lack, and a check of the row's own afterwards.
struct Row {
  std::string name;
  std::string folders;
  std::vector<Edit> edits;
  std::vector<std::string> runs;  // the options of each run, in order
  int exit = 1;                   // of the last run; every earlier one must end with 0
  std::vector<std::string> has, lacks;
  std::function<void(const fs::path& w)> before_last;  // between the runs (nothing when null)
  std::function<void(const fs::path& w, const std::string& screen)> check;
};

// A folder w with the row's files, edited; false when an edit finds no text
// to replace.
bool prepare(const fs::path& w, const Row& row) {
  fs::remove_all(w);
  fs::create_directories(w);
  std::istringstream names(row.folders);
  for (std::string n; names >> n;) {
    const fs::path src = fs::path(ZELMOR_CASES_DIR) / n;
    if (fs::is_directory(src)) {
      for (const auto& e : fs::directory_iterator(src))
        if (e.path().filename() != "case.txt")
          fs::copy(e.path(), w / e.path().filename(), fs::copy_options::overwrite_existing);
    } else {
      fs::copy(src, w / src.filename(), fs::copy_options::overwrite_existing);
    }
  }
  for (const Edit& e : row.edits) {
    std::string text = slurp((w / e.file).string());
    const auto at = text.find(e.from);
    if (at == std::string::npos) return false;
    text.replace(at, e.from.size(), e.to);
    std::ofstream(w / e.file, std::ios::trunc | std::ios::binary) << text;
  }
  return true;
}

// Runs the program in w; its exit status (-1 for a signal), the screen in out.
int run(const fs::path& w, const std::string& args, std::string& out) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  out = slurp((w / "screen.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void check_row(const Row& row) {
  const fs::path w = fs::current_path() / "new-users";
  ASSERT_TRUE(prepare(w, row)) << "the fixture lacks the text to edit";
  ASSERT_FALSE(row.runs.empty());
  std::string out;
  for (std::size_t i = 0; i < row.runs.size(); ++i) {
    if (i + 1 == row.runs.size() && row.before_last) row.before_last(w);
    const int rc = run(w, row.runs[i], out);
    for (const char* report : {"AddressSanitizer", "runtime error:", "internal error"})
      ASSERT_EQ(out.find(report), std::string::npos) << out;
    ASSERT_EQ(rc, i + 1 == row.runs.size() ? row.exit : 0) << row.runs[i] << "\n" << out;
  }
  for (const std::string& h : row.has) EXPECT_NE(out.find(h), std::string::npos) << "lacks: " << h << "\n" << out;
  for (const std::string& l : row.lacks) EXPECT_EQ(out.find(l), std::string::npos) << "holds: " << l << "\n" << out;
  if (row.check) row.check(w, out);
}

// ---- the rows, one group an item ----------------------------------------------

// 1. A held general inverse is taken only for the text it was made from.
std::vector<Row> held_gin_rows() {
  return {};
}

// 2. --quapp's "zlmnew.par" changes the SOCIAL line only, and runs.
std::vector<Row> quapp_rows() {
  return {};
}

// 3. RPTCOV INDESCR: the whole matrix of the bound is checked.
std::vector<Row> indescr_rows() {
  return {};
}

// best_log_l: a check that "BestPoint" holds the log L of the manual's
// case, the dense REML maximum its case.txt gives (tests/e2e/manual_test.cpp
// computes it apart from the program).
std::function<void(const fs::path&, const std::string&)> best_log_l(double want) {
  return [want](const fs::path& w, const std::string&) {
    std::istringstream in(slurp((w / "BestPoint").string()));
    double logl = 0.0;
    ASSERT_TRUE(in >> logl) << "no log L in BestPoint";
    EXPECT_NEAR(logl, want, 1e-3);
  };
}

// The values of 9.1's VARIANCE blocks left out, a STARTING line in front.
void start_from_bestpoint(const fs::path& w) {
  std::string par = slurp((w / "weights.par").string());
  for (const char* values : {"\n  40.0", "\n  60.0"}) par.erase(par.find(values), std::string(values).size());
  std::ofstream(w / "weights.par", std::ios::trunc) << "STARTING VALUES BestPoint\n" << par;
}

// 4. The parameter file: tabs, comments, the place of every stop.
std::vector<Row> parfile_rows() {
  const double animal = -404.763389, bivariate = -528.713195;  // 9.1 and 9.3
  return {
      {"tabs between and before the fields read as blanks",
       "manual_animal",
       {{"weights.par", "ANALYSIS UNI", "ANALYSIS\tUNI"},
        {"weights.par", "  FIX herd\n  FIX sex\n  RAN animal NRM\n  TRAIT weight",
         "\tFIX\therd\n\tFIX\tsex\n\tRAN\tanimal\tNRM\n\tTRAIT\tweight"},
        {"weights.par", "VARIANCE animal 1\n  40.0", "VARIANCE\tanimal\t1\n\t40.0"}},
       {"--batch weights"},
       0,
       {"*** AIREML has converged"},
       {"Invalid analysis type specified", "Invalid code in model specification"},
       nullptr,
       best_log_l(animal)},
      {"comments after a column name without its levels and after the pedigree file",
       "manual_animal",
       {{"weights.par", "  animal\n", "  animal   # the animal's code\n"},
        {"weights.par", "PEDIGREE weights.ped", "PEDIGREE weights.ped   # sire and dam"}},
       {"--batch weights"},
       0,
       {"*** AIREML has converged"},
       {"Something wrong parsing line", "nknown code"},
       nullptr,
       best_log_l(animal)},
      {"comments after a matrix line that is not the block's last",
       "manual_bivariate",
       {{"growth.par", "  15.0  2.0\n", "  15.0  2.0   # row 1: weight\n"},
        {"growth.par", "  35.0  3.0\n", "  35.0  3.0 # row 1\n"}},
       {"--batch growth"},
       0,
       {"*** AIREML has converged"},
       {"reading starting values"},
       nullptr,
       best_log_l(bivariate)},
      {"a full matrix where the upper triangle stands, on the lines of the block",
       "manual_bivariate",
       {{"growth.par", "  15.0  2.0\n         3.0", "  15.0  2.0\n   2.0  3.0"}},
       {"--batch growth"},
       1,
       {"line 19: cannot place \"3.0\" after the last of the 3 values of \"animal\"",
        "the block holds more values than the upper triangle of its matrix: a matrix of order 2 takes 3 values",
        "Current line : \"2.0  3.0\"", "line 19 of the parameter file \"growth.par\""},
       {},
       nullptr,
       nullptr},
      {"a full matrix where the upper triangle stands, a line beyond the block",
       "manual_parts",
       {{"growth3.par", "  15.0  2.0  3.0\n         3.0  0.5\n              5.0",
         "  15.0  2.0  3.0\n   2.0   3.0  0.5\n   3.0   0.5  5.0"}},
       {"--batch growth3"},
       1,
       {"line 22: a line of values after the VARIANCE block of \"animal\" has ended",
        "the block holds more values than the upper triangle of its matrix: a matrix of order 3 takes 6 values",
        "line 22 of the parameter file \"growth3.par\""},
       {"Invalid descriptor !"},
       nullptr,
       nullptr},
      {"the last VARIANCE block without its values",
       "manual_animal",
       {{"weights.par", "VARIANCE residual 1\n  60.0", "VARIANCE residual 1"}},
       {"--batch weights"},
       1,
       {"ERROR: reading starting values for random effect \"Residual\"",
        "the parameter file ends where its values should stand", "Current line : \"VARIANCE residual 1\"",
        "line 18 of the parameter file \"weights.par\""},
       {"drastically wrong"},
       nullptr,
       nullptr},
      {"STARTING VALUES without -c says what to do",
       "manual_animal",
       {{"weights.par", "ANALYSIS UNI", "STARTING VALUES start.dat\nANALYSIS UNI"}},
       {"--batch weights"},
       1,
       {"Starting values file not read", "leave this line out and give the values of each matrix",
        "or continue an earlier run of this model from its \"BestPoint\" with -c",
        "line 2 of the parameter file \"weights.par\""},
       {},
       nullptr,
       nullptr},
      {"STARTING VALUES in a continuation run, its VARIANCE blocks without values",
       "manual_animal",
       {},
       {"--batch --aireml1 weights", "--batch -c weights"},
       0,
       {"\"BestPoint\" from previous run  successfully read", "*** AIREML has converged"},
       {},
       start_from_bestpoint,
       best_log_l(animal)},
      {"a stop of the parameter file names the file, the line number and the line",
       "manual_animal",
       {{"weights.par", "  herd 6", "  herd six"}},
       {"--batch weights"},
       1,
       {"***** ERROR reading parameter file : Something wrong parsing line !", "Current line : \"herd six\"",
        "  ... line 5 of the parameter file \"weights.par\""},
       {},
       nullptr,
       nullptr},
  };
}

// 5. General inverses and genetic groups without a SUB line.
std::vector<Row> subject_rows() {
  // The social model of 9.11 with both effects from general inverses.
  const std::vector<Edit> gin_social = {{"pigs.par", "PEDIGREE pigs.ped\n", ""},
                                        {"pigs.par", "  animal\n", "  animal 500\n"},
                                        {"pigs.par", "  soc\n", "  soc 500\n"},
                                        {"pigs.par", "RAN animal(1,LEG) NRM", "RAN animal(1,LEG) GIN"},
                                        {"pigs.par", "RAN soc(1,LEG) NRM", "RAN soc(1,LEG) GIN"}};
  std::vector<Edit> gin_pair = gin_social;
  gin_pair.push_back({"pigs.par", "VARIANCE animal 1\n  10\nVARIANCE soc 1\n  2", "VARIANCE animal+soc 2\n  10 0 2"});
  return {
      {"two GIN effects without a SUB line",
       "manual_social",
       gin_social,
       {"--batch pigs"},
       1,
       {"subject not set & no NRM effects",
        "trait 1 has 2 random effects (\"animal\" GIN, \"soc\" GIN), none with a relationship matrix",
        "name it on a SUB line of the MODEL block: SUB animal"},
       {},
       nullptr,
       nullptr},
      {"a correlated pair of GIN effects reads animal+soc.gin, its first effect the subject",
       "manual_social",
       gin_pair,
       {"--batch pigs"},
       1,
       {"File with G-inverse expected : \"animal+soc.gin\""},
       {"subject not set"},
       nullptr,
       nullptr},
      {"the block of an IDE effect before the NRM effect's: the subject is still the animal",
       "manual_repeat",
       {{"milk.par", "VARIANCE animal 1\n  3.0\nVARIANCE pe 1\n  3.0", "VARIANCE pe 1\n  3.0\nVARIANCE animal 1\n  3.0"}},
       {"--batch milk"},
       0,
       {"*** AIREML has converged"},
       {"subject not set"},
       nullptr,
       best_log_l(-373.056013)},  // 9.2
      {"a GIN effect and genetic groups without a SUB line",
       "gengroups_codes_layout",
       {{"run.par", "  SUB animal\n", ""}},
       {"--batch run"},
       1,
       {"subject not set & no NRM effects", "(\"animal\" GIN, \"ggrp\" IDE)",
        "name it on a SUB line of the MODEL block: SUB animal"},
       {},
       nullptr,
       nullptr},
  };
}

// 6. --pxem and --pxai with repeated records of several traits.
std::vector<Row> pxem_rows() {
  return {};
}

// 7. "PoolEstimates.out" prints the criterion in force.
std::vector<Row> pool_rows() {
  return {};
}

// 8. "BestPoint" lines out of place; repeated elements of a general inverse.
std::vector<Row> bestpoint_rows() {
  return {};
}

// 10. Run-option values printed in full; the log determinant of the matrix used.
std::vector<Row> option_value_rows() {
  return {};
}

// 11. "QTLAllels.dat" checked line by line.
std::vector<Row> snp_allele_rows() {
  return {};
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (const auto& group : {held_gin_rows(), quapp_rows(), indescr_rows(), parfile_rows(), subject_rows(), pxem_rows(),
                            pool_rows(), bestpoint_rows(), option_value_rows(), snp_allele_rows()})
    rows.insert(rows.end(), group.begin(), group.end());
  return rows;
}

class NewUsers : public ::testing::TestWithParam<Row> {};

TEST_P(NewUsers, SoundBehaviour) { check_row(GetParam()); }

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string s;
  for (char c : info.param.name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return std::to_string(info.index) + "_" + s;
}

// Rows are added item by item; until every group has its rows the table may be empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NewUsers);
INSTANTIATE_TEST_SUITE_P(Items, NewUsers, ::testing::ValuesIn(all_rows()), row_name);

}  // namespace new_users

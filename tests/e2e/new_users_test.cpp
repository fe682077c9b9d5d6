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

// 3. RPTCOV INDESCR: the whole matrix of the bound is checked.  Three
// traits, variances 30 and covariances -7.51, animal 103 with 2 records of
// each: every pair keeps its bound (7.51**2 < 30 * 30 / 4), the matrix of
// 15 on the diagonal and -7.51 off it does not (15 - 2 * 7.51 < 0).  The
// run stops before any log L naming the animal, its records per trait,
// the bound and the share of the covariances that fits (15 / 15.02).
std::vector<Row> indescr_rows() {
  Row r;
  r.name = "indescr three traits whole matrix";
  r.folders = "repeat_indescr_three";
  r.runs = {"--batch run"};
  r.exit = 1;
  r.has = {"***** ERROR : the starting values of the residual covariance matrix do not fit the repeated records "
           "(RPTCOV INDESCR)",
           "Animal 103 has 2 records of trait 1 (\"y1\"), 2 records of trait 2 (\"y2\"),",
           "2 records of trait 3 (\"y3\")",
           "r_ij**2 < r_ii * r_jj / (n_i * n_j)",
           "and over all traits of the animal the matrix of these terms must be positive definite",
           "Every pair of traits of animal 103 keeps its bound, but not the matrix of the terms of its traits 1, 2 and 3",
           "(r_ii / n_i on the diagonal, r_ij off it):",
           "-7.51          15       -7.51",
           "each times 0.9986 or less fits every animal of the data"};
  r.lacks = {"Invalid code returned", "something has gone drastically wrong"};
  r.check = [](const fs::path& w, const std::string&) { EXPECT_FALSE(fs::exists(w / "BestPoint")); };
  return {r};
}

// 4. The parameter file: tabs, comments, the place of every stop.
std::vector<Row> parfile_rows() {
  return {};
}

// 5. General inverses and genetic groups without a SUB line.
std::vector<Row> subject_rows() {
  return {};
}

// 6. --pxem and --pxai with repeated records of several traits.  The PEQ
// effect of "muv_repeated" is held with the residual covariances, which EM
// rounds cannot update: the run takes AI-REML from the first iterate and
// says so and why, on the screen and in "CurrentOptions", written again
// with the options in force.
void pxem_replaced(const fs::path& w, const std::string& asked) {
  const std::string cur = slurp((w / "CurrentOptions").string());
  for (const std::string& l : {asked, std::string(" pxem            F"), std::string(" emalgorithm     F"),
                               std::string(" search_type     1"),
                               std::string(" replaced        PX-EM rounds")})
    EXPECT_NE(cur.find(l), std::string::npos) << l << "\n" << cur;
  EXPECT_NE(cur.find("-> AI-REML from the first iterate: the covariances of the PEQ effect \"pe\""), std::string::npos)
      << cur;
  const std::string it = slurp((w / "Iterates").string());
  EXPECT_EQ(it.find("PX"), std::string::npos) << it;
  EXPECT_NE(it.find("AI    1"), std::string::npos) << it;
}

std::vector<Row> pxem_rows() {
  std::vector<Row> rows;
  for (const char* opt : {"--pxem", "--pxai"}) {
    Row r;
    r.name = std::string("peq repeated records ") + (opt + 2);
    r.folders = "muv_repeated";
    r.runs = {std::string("--batch ") + opt + " peq"};
    r.exit = 0;
    r.has = {" PEQ covariance option and (PX)EM algorithm not available",
             std::string("   ... PX-EM rounds") + (opt[4] == 'e' ? "" : " before AI-REML") +
                 " replaced by AI-REML from the first iterate:",
             "the covariances of the PEQ effect \"pe\" are held with the residual covariances, and EM rounds have no "
             "update for them",
             "***AI iterate     1"};
    r.lacks = {"***PX round", "***EM round"};
    const std::string asked = std::string("Read from command line   :   ") + opt;
    r.check = [asked](const fs::path& w, const std::string&) { pxem_replaced(w, asked); };
    rows.push_back(r);
  }
  return rows;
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

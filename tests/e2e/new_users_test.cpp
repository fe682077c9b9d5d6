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
#include <cmath>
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

// The value after `label` on the screen (NaN when it is not there).
double screen_value(const std::string& screen, const std::string& label) {
  const auto at = screen.find(label);
  return at == std::string::npos ? std::nan("") : std::strtod(screen.c_str() + at + label.size(), nullptr);
}

// A text file of w edited in place: the first `from` becomes `to` of the
// same length, and the time of last change is put back (as `touch -r`
// does), so that the file keeps its size and time.
void edit_keeping_size_and_time(const fs::path& file, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  const auto time = fs::last_write_time(file);
  std::string text = slurp(file.string());
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
  fs::last_write_time(file, time);
}

// 1. A held general inverse is taken only for the text it was made from.
std::vector<Row> held_gin_rows() {
  // a diagonal element raised by 1.0 after a first run: the second run
  // reads the text again and gives the log L of a fresh run of the edited
  // file in another folder, not the one of the held elements (-3.2015)
  const std::string args = "--like1 --batch run";
  const std::string label = "Single log L evaluation:";
  Row edited{"held gin edited in place", "like_animals_gin", {}, {args, args}, 0,
             {" File \"ginverse_animal.bin\" belongs to another model - built anew"}, {}, nullptr, nullptr};
  edited.before_last = [](const fs::path& w) {
    edit_keeping_size_and_time(w / "animal.gin", "1 1 1.8333333333333333", "1 1 2.8333333333333333");
  };
  edited.check = [args, label](const fs::path& w, const std::string& screen) {
    const fs::path fresh = w.parent_path() / "new-users-fresh";
    Row files;
    files.folders = "like_animals_gin";
    ASSERT_TRUE(prepare(fresh, files));
    fs::copy_file(w / "animal.gin", fresh / "animal.gin", fs::copy_options::overwrite_existing);
    std::string out;
    ASSERT_EQ(run(fresh, args, out), 0) << out;
    const double want = screen_value(out, label), got = screen_value(screen, label);
    EXPECT_NEAR(got, want, 1e-6) << screen;
    EXPECT_GT(std::fabs(got - -3.201479693), 0.1) << "the held elements of the text before the edit";
  };
  return {edited};
}

// 2. --quapp's "zlmnew.par" changes the SOCIAL line only, and runs.
std::vector<Row> quapp_rows() {
  return {};
}

// 3. RPTCOV INDESCR: the whole matrix of the bound is checked.
std::vector<Row> indescr_rows() {
  return {};
}

// 4. The parameter file: tabs, comments, the place of every stop.
std::vector<Row> parfile_rows() {
  return {};
}

// 5. General inverses and genetic groups without a SUB line.
std::vector<Row> subject_rows() {
  return {};
}

// 6. --pxem and --pxai with repeated records of several traits.
std::vector<Row> pxem_rows() {
  return {};
}

// 7. "PoolEstimates.out" prints the criterion in force.
std::vector<Row> pool_rows() {
  return {};
}

// "BestPoint" of w rewritten: line 1, then the lines that begin with
// "#form" placed by `place` among the others (the matrices' lines).
void move_form_lines(const fs::path& w, const std::function<void(std::vector<std::string>& rest,
                                                                 std::vector<std::string>& forms)>& place) {
  const auto lines = zl::testing_files::file_lines((w / "BestPoint").string());
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> rest, forms;
  for (std::size_t i = 1; i < lines.size(); ++i) (lines[i].rfind("#form", 0) == 0 ? forms : rest).push_back(lines[i]);
  ASSERT_FALSE(forms.empty());
  place(rest, forms);
  std::ofstream out(w / "BestPoint", std::ios::trunc);
  out << lines[0] << "\n";
  for (const auto& l : rest) out << l << "\n";
}

// 8. "BestPoint" lines out of place; repeated elements of a general inverse.
std::vector<Row> bestpoint_rows() {
  // the forms of the parameters before the matrices: the stop (--best) or
  // the passing over (-c) names the file, the line and what is wrong
  const auto forms_first = [](const fs::path& w) {
    move_form_lines(w, [](std::vector<std::string>& rest, std::vector<std::string>& forms) {
      rest.insert(rest.begin(), forms.begin(), forms.end());
    });
  };
  const std::string named = "line 2 of \"BestPoint\": \"#form Variance F  1\" stands within the values of the matrices";
  Row best_first{"BestPoint forms before the matrices, --best", "manual_animal", {}, {"--batch weights", "--best --batch weights"},
                 1, {named, "no results for the best point"}, {}, nullptr, nullptr};
  best_first.before_last = forms_first;
  Row cont_first{"BestPoint forms before the matrices, -c", "manual_animal", {}, {"--batch weights", "-c --batch weights"},
                 0, {named, "all input from this file ignored"}, {}, nullptr, nullptr};
  cont_first.before_last = forms_first;
  // a form line of 4 million characters, which no writer of the file
  // writes: named as such, not taken for an AI file of another point
  Row long_form{"BestPoint form line of 4 million characters", "manual_animal", {},
                {"--batch weights", "--best --readai --batch weights"}, 1,
                {"line 5 of \"BestPoint\" is longer than 1048576 characters, which no line of a best point file is"},
                {"beside another point"}, nullptr, nullptr};
  long_form.before_last = [](const fs::path& w) {
    move_form_lines(w, [](std::vector<std::string>& rest, std::vector<std::string>& forms) {
      forms.back() = "#form Variance F" + std::string(4000000, ' ') + "1";
      rest.insert(rest.end(), forms.begin(), forms.end());
    });
  };
  // an element of a general inverse on two lines stops naming both; no
  // held file is left to serve a later run
  Row twice{"gin element given twice", "like_animals_gin", {{"animal.gin", "2 3 -1.0\n", "2 3 -0.5\n2 3 -0.5\n"}},
            {"--like1 --batch run"}, 1,
            {"File \"animal.gin\", lines 6 and 7: the element of row 3 and column 2 is given twice"}, {}, nullptr, nullptr};
  twice.check = [](const fs::path& w, const std::string&) { EXPECT_FALSE(fs::exists(w / "ginverse_animal.bin")); };
  return {best_first, cont_first, long_form, twice};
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

// What new users met: each row of the table is one run of the real
// program in a folder of its own, built from case folders and edits of
// their files (or written by the row itself), and what the screen and the
// files must show afterwards: the sound behaviour, a stop that names what
// is wrong, or the right result.  Runs on every build, the Release build
// included.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <utility>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "case_edits.h"
#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace new_users {

namespace fs = std::filesystem;
using zl::testing_files::slurp;

using zl::testing_cases::Edit;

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

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A folder w with the row's files, edited; false when an edit finds no text
// to replace.
bool prepare(const fs::path& w, const Row& row) {
  zl::testing_cases::copy_cases(w, row.folders);
  std::string text;
  for (const Edit& e : row.edits)
    if (zl::testing_cases::apply_edit(w, e, text) == std::string::npos) return false;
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

// The last point of "LogL4Quapprox.dat" in folder d: its factor and log L.
bool last_point(const fs::path& d, double& factor, double& logl) {
  const auto lines = zl::testing_files::file_lines((d / "LogL4Quapprox.dat").string());
  if (lines.empty()) return false;
  std::istringstream in(lines.back());
  return static_cast<bool>(in >> factor >> logl);
}

// "zlmnew.par" is "pigs.par" but for its SOCIAL line, which carries the
// vertex 0.47 of the points of quapp_social_points, (0.2, -10.2), (0.5,
// -10) and (0.8, -10.3): 0.5 + 0.3 (-10.2 + 10.3) / (2 (-10.2 + 20 - 10.3)).
// The run of "zlmnew.par" (the last) gives the log L of a run of
// "pigs.par" with that factor written on its SOCIAL line by hand.
void check_social_quapp(const fs::path& w, const std::string&) {
  // the files: every line as it was but the SOCIAL line
  const std::string in = slurp((w / "pigs.par").string()), out = slurp((w / "zlmnew.par").string());
  const auto a = zl::testing_files::split_lines(in), b = zl::testing_files::split_lines(out);
  ASSERT_EQ(a.size(), b.size()) << out;
  EXPECT_EQ(in.back(), out.back());
  int changed = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    ++changed;
    EXPECT_EQ(a[i], "  SOCIAL soc pen 4") << i;
    EXPECT_EQ(b[i], "  SOCIAL soc pen 4   0.470000  NTWO") << i;
  }
  EXPECT_EQ(changed, 1) << out;
  EXPECT_NE(slurp((w / "SumEstimates.out").string()).find("Dilution factor   =   0.470   NTWO"), std::string::npos);

  // the same factor by hand, in a folder of its own
  const fs::path hand = w / "hand";
  fs::create_directories(hand);
  for (const char* f : {"pigs.dat", "pigs.ped"}) fs::copy(w / f, hand / f);
  std::string par = in;
  par.replace(par.find("SOCIAL soc pen 4"), 16, "SOCIAL soc pen 4 0.47");
  std::ofstream(hand / "pigs.par", std::ios::binary) << par;
  std::string screen;
  ASSERT_EQ(run(hand, "--batch pigs", screen), 0) << screen;
  double f1 = 0.0, l1 = 0.0, f2 = 0.0, l2 = 0.0;
  ASSERT_TRUE(last_point(w, f1, l1));
  ASSERT_TRUE(last_point(hand, f2, l2));
  EXPECT_DOUBLE_EQ(f1, 0.47);
  EXPECT_DOUBLE_EQ(f2, 0.47);
  EXPECT_NEAR(l1, l2, 1e-6);
}

// 2. --quapp's "zlmnew.par" changes the SOCIAL line only, and runs.
std::vector<Row> quapp_rows() {
  // The manual's social model (9.11): its DATA column "soc" begins with the
  // letters of the keyword and stays as written.  In pens of four the
  // factor only rescales the social variance; with pens of three and two
  // (records of pigs 44, 47 and 48 left out) it changes log L, and the
  // log L of "zlmnew.par" is still that of the factor by hand.
  Row manual{"quapp social manual model", "manual_social quapp_social_points", {},
             {"--quapp --batch pigs", "--batch zlmnew"}, 0, {"\"ZELMOR\" done"},
             {"Something wrong parsing line"}, nullptr, check_social_quapp};
  Row pens = manual;
  pens.name = "quapp social pens of other sizes";
  pens.edits = {{"pigs.dat", "  44   44 1   1 100   46.89\n", ""},
                {"pigs.dat", "  47   47 2   2 160   38.47\n", ""},
                {"pigs.dat", "  48   48 2   2 160   51.48\n", ""}};

  // In pens of one size the dilution factor only rescales the social
  // variance: the analyses at 0.25, 0.5 and 0.75 reach one log L within
  // their criterion, 5e-4, and a parabola through those differences would
  // be noise.  Before, it gave an "optimum" and a "zlmnew.par".
  Row flat{"quapp social pens of one size", "manual_social", {}, {"--quapp --batch pigs"}, 1,
           {"QUAPPROX: approximation failed",
            "less than 0.0005, the convergence criterion (change in log L) of the analyses: within it"},
           {"Optimum of parabola", "Written out"}, nullptr, nullptr};
  flat.before_last = [](const fs::path& w) {
    const std::string par = slurp((w / "pigs.par").string());
    for (const char* d : {"0.25", "0.5", "0.75"}) {
      std::string edited = par;
      edited.replace(edited.find("SOCIAL soc pen 4"), 16, std::string("SOCIAL soc pen 4 ") + d);
      std::ofstream(w / "pigs.par", std::ios::trunc | std::ios::binary) << edited;
      std::string out;
      ASSERT_EQ(run(w, "--batch pigs", out), 0) << out;
    }
  };
  flat.check = [](const fs::path& w, const std::string&) {
    EXPECT_FALSE(fs::exists(w / "zlmnew.par"));
    std::istringstream in(slurp((w / "LogL4Quapprox.dat").string()));
    double f = 0.0, l = 0.0, lo = 0.0, hi = -1e300;
    int n = 0;
    for (; in >> f >> l; ++n) {
      lo = n == 0 ? l : std::min(lo, l);
      hi = std::max(hi, l);
    }
    EXPECT_EQ(n, 3);
    EXPECT_LT(hi - lo, 5e-4);
  };

  // A line that ends near column 88 with a comment: the new factor would
  // carry it past column 88, where the next run stops; the comment moves
  // to a line of its own before it, and "zlmnew.par" reads back (a second
  // --quapp reads it whole).  The SOCIAL line and the PEDIGREE line
  // (dosage compensation, vertex 0.499010 of sim_quapp).
  const auto to86 = [](std::string s) { return s + std::string(86 - s.size(), '.'); };
  const std::string social = to86("  SOCIAL soc pen 4 0.5 NBAR  # the mates' effects diluted");
  const std::string ped = to86("PEDIGREE ped.dat +SEX0.5 +INBR  # sire, dam and sex");
  auto reads_back = [](const std::string& comment, const std::string& line) {
    return [comment, line](const fs::path& w, const std::string&) {
      const auto lines = zl::testing_files::file_lines((w / "zlmnew.par").string());
      const auto at = std::find(lines.begin(), lines.end(), comment);
      ASSERT_NE(at, lines.end()) << slurp((w / "zlmnew.par").string());
      ASSERT_NE(at + 1, lines.end());
      EXPECT_EQ(at[1], line);
      for (const std::string& l : lines) EXPECT_LE(l.size(), 88u) << l;
    };
  };
  Row comment{"quapp social line with a comment to column 86", "manual_social quapp_social_points",
              {{"pigs.par", "  SOCIAL soc pen 4\n", social + "\n"}}, {"--quapp --batch pigs", "--quapp --batch zlmnew"},
              0, {"Optimum of parabola at       0.470000", "Written out parameter file \"zlmnew.par\""},
              {"column 88"}, nullptr,
              reads_back(social.substr(social.find('#')), "  SOCIAL soc pen 4   0.470000  NBAR")};
  Row ped_comment{"quapp pedigree line with a comment to column 86", "sim_quapp",
                  {{"run.par", "PEDIGREE ped.dat +SEX0.5 +INBR\n", ped + "\n"}},
                  {"--quapp --batch run", "--quapp --batch zlmnew"}, 0,
                  {"Optimum of parabola at       0.499010", "Written out parameter file \"zlmnew.par\""},
                  {"column 88"}, nullptr, reads_back(ped.substr(ped.find('#')), "PEDIGREE ped.dat +SEX0.499010 +INBR")};

  // The factor after "+SEX" keeps its sign, the model: a negative factor
  // scales the autosomal inverse as well.  The program writes the size of
  // such a factor into the points file (sim_quapp's points, vertex
  // 0.499010); a hand-written file may hold the factors as signed on the
  // line: (-2.2, -10.3), (-2, -10), (-1.8, -10.2) give c = (-0.2 / 0.2 -
  // 0.3 / 0.2) / 0.4 = -6.25, b = 0.25 about -2, so the vertex -2 + 0.25 /
  // 12.5 = -1.98.  Either way one minus sign, and a second --quapp reads
  // "zlmnew.par" back with that sign and writes the same line.  Before,
  // the second stopped on "+SEX--1.980000".
  const std::string points = "0.7 -10.02\n0.1 -12\n0.5 -9\n0.9 -11.5\n0.3 -10\n";
  const std::string negative = "-2.2 -10.3\n-2.0 -10\n-1.8 -10.2\n";
  const std::string ped_line = "PEDIGREE ped.dat +SEX0.5 +INBR\n";
  auto ped_line_is = [](const std::string& want) {
    return [want](const fs::path& w, const std::string&) {
      const auto lines = zl::testing_files::file_lines((w / "zlmnew.par").string());
      ASSERT_GE(lines.size(), 7u);
      EXPECT_EQ(lines[6], want);
    };
  };
  const std::vector<std::string> twice = {"--quapp --batch run", "--quapp --batch zlmnew"};
  const std::string written = "Written out parameter file \"zlmnew.par\"";
  Row sign_kept{"quapp negative dosage factor, points of its size", "sim_quapp",
                {{"run.par", ped_line, "PEDIGREE ped.dat +SEX-0.5 +INBR\n"}}, twice, 0,
                {"Optimum of parabola at       0.499010", written}, {"dosage comp. factor"}, nullptr,
                ped_line_is("PEDIGREE ped.dat +SEX-0.499010 +INBR")};
  Row signed_points{"quapp negative dosage factor, signed points", "sim_quapp",
                    {{"run.par", ped_line, "PEDIGREE ped.dat +SEX-2 +INBR\n"}, {"LogL4Quapprox.dat", points, negative}},
                    twice, 0, {"Optimum of parabola at      -1.980000", written}, {"dosage comp. factor"}, nullptr,
                    ped_line_is("PEDIGREE ped.dat +SEX-1.980000 +INBR")};
  // Factors the next run could not take: no "zlmnew.par".  A negative
  // vertex for a positive factor is another model; a vertex of 0
  // ((-0.2, -10.2), (0, -10), (0.2, -10.2)) would divide the inverses by 0.
  auto absent = [](const fs::path& w, const std::string&) { EXPECT_FALSE(fs::exists(w / "zlmnew.par")); };
  Row other_model{"quapp negative dosage factor for a positive one", "sim_quapp",
                  {{"LogL4Quapprox.dat", points, negative}}, {"--quapp --batch run"}, 1,
                  {"***** ERROR : the new dosage compensation factor -1.980000 is negative, the factor after +SEX on "
                   "the PEDIGREE line is not",
                   "a negative factor (+SEX-2) scales the relationship inverse of the NRM effects as well",
                   "\"zlmnew.par\" is not written"},
                  {written}, nullptr, absent};
  Row zero{"quapp dosage factor 0", "sim_quapp",
           {{"run.par", ped_line, "PEDIGREE ped.dat +SEX-0.5 +INBR\n"},
            {"LogL4Quapprox.dat", points, "-0.2 -10.2\n0 -10\n0.2 -10.2\n"}},
           {"--quapp --batch run"}, 1,
           {"***** ERROR : the new dosage compensation factor", "is 0 to the 6 decimals written",
            "the relationship inverses divide the males' rows by it", "\"zlmnew.par\" is not written"},
           {written}, nullptr, absent};
  // With dosage compensation the points are the dosage factors (the
  // estimates summary writes them first): the SOCIAL line keeps its
  // dilution.  Before, it took the vertex too.
  Row both{"quapp dosage factor beside social effects", "manual_social quapp_social_points",
           {{"pigs.par", "PEDIGREE pigs.ped\n", "PEDIGREE pigs.ped +SEX2\n"}}, {"--quapp --batch pigs"}, 0,
           {"Optimum of parabola at       0.470000", written}, {}, nullptr,
           [](const fs::path& w, const std::string&) {
             const std::string par = slurp((w / "zlmnew.par").string());
             EXPECT_NE(par.find("\nPEDIGREE pigs.ped +SEX0.470000\n"), std::string::npos) << par;
             EXPECT_NE(par.find("\n  SOCIAL soc pen 4\n"), std::string::npos) << par;
           }};
  return {manual, pens, flat, comment, ped_comment, sign_kept, signed_points, other_model, zero, both};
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

// The rounds of pooling a -v run showed: lines of a round number in 12
// columns and the log L in 20.
int pool_rounds(const std::string& screen) {
  int n = 0;
  for (const std::string& l : zl::testing_files::split_lines(screen)) {
    std::istringstream in(l);
    int round = 0;
    double logl = 0.0;
    std::string more;
    if (l.size() == 32 && in >> round >> logl && !(in >> more)) ++n;
  }
  return n;
}

// 7. "PoolEstimates.out" and the screen print the criterion used.
std::vector<Row> pool_rows() {
  // Without a POOL block the criterion is 0 (only the block sets its
  // default 5e-5): the report prints that criterion, and the rounds run to
  // their limit of 100; with an empty POOL block they stop when one gains
  // less than 5e-5 (the second, as the parts agree with the start).
  Row none{"pool without POOL block", "pool_reports", {{"full.par", "POOL\nEND\n", ""}}, {"--pool --batch -v full.par"},
           0,
           {" Pooling: convergence criterion (DELTAL) = 0.00000000: the rounds of every run go on to their limit of 100",
            "   ... a parameter file without a POOL block has the criterion 0; a POOL block sets 5e-5"},
           {}, nullptr, nullptr};
  none.check = [](const fs::path& w, const std::string& screen) {
    const std::string out = slurp((w / "PoolEstimates.out").string());
    EXPECT_NE(out.find(" Convergence criterion  =   0.00000000"), std::string::npos) << out;
    EXPECT_EQ(pool_rounds(screen), 100) << screen;
  };
  Row empty{"pool with an empty POOL block", "pool_reports", {}, {"--pool --batch -v full.par"}, 0,
            {" Pooling: convergence criterion (DELTAL) = 0.00005000: a run ends at a round that gains less in log L, or "
             "after 100 rounds"},
            {"without a POOL block"}, nullptr, nullptr};
  empty.check = [](const fs::path& w, const std::string& screen) {
    const std::string out = slurp((w / "PoolEstimates.out").string());
    EXPECT_NE(out.find(" Convergence criterion  =   0.00005000"), std::string::npos) << out;
    EXPECT_GE(pool_rounds(screen), 2) << screen;
    EXPECT_LT(pool_rounds(screen), 100) << screen;
  };
  // A criterion (and a SMALL) below the 8 decimals shows in exponent form,
  // not as 0.
  Row small{"pool DELTAL below the decimals", "pool_reports",
            {{"full.par", "POOL\nEND\n", "POOL\n  DELTAL 1e-10\n  SMALL 1e-9\nEND\n"}}, {"--pool --batch full.par"}, 0,
            {}, {}, nullptr, nullptr};
  small.check = [](const fs::path& w, const std::string&) {
    const std::string out = slurp((w / "PoolEstimates.out").string());
    EXPECT_NE(out.find(" Convergence criterion  = 0.100000E-09"), std::string::npos) << out;
    EXPECT_NE(out.find(" Value for \"small\"      = 0.100000E-08"), std::string::npos) << out;
  };
  return {none, empty, small};
}

// "BestPoint" of w rewritten: line 1, then the lines that begin with
// "#form" placed by `place` among the others (the matrices' lines), then
// the other lines that begin with "#" (the counts of the data).
void move_form_lines(const fs::path& w, const std::function<void(std::vector<std::string>& rest,
                                                                 std::vector<std::string>& forms)>& place) {
  const auto lines = zl::testing_files::file_lines((w / "BestPoint").string());
  ASSERT_FALSE(lines.empty());
  std::vector<std::string> rest, forms, after;
  for (std::size_t i = 1; i < lines.size(); ++i)
    (lines[i].rfind("#form", 0) == 0 ? forms : lines[i].rfind("#", 0) == 0 ? after : rest).push_back(lines[i]);
  ASSERT_FALSE(forms.empty());
  place(rest, forms);
  std::ofstream out(w / "BestPoint", std::ios::trunc);
  out << lines[0] << "\n";
  for (const auto& l : rest) out << l << "\n";
  for (const auto& l : after) out << l << "\n";
}

// 8. "BestPoint" lines out of place; repeated elements of a general inverse.
std::vector<Row> bestpoint_rows() {
  // the forms of the parameters before the matrices: the stop (--best
  // and -c alike) names the file, the line and what is wrong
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
                 1, {named, "it was changed or damaged - restore it", "or run without -c"},
                 {"all input from this file ignored"}, nullptr, nullptr};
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

// The number after `label` on the screen (NaN when there is none).
// 10. Run-option values printed in full; the log determinant of the matrix used.
std::vector<Row> option_value_rows() {
  // Values beyond the columns of their fields: METIS's separators (capped
  // at 14), its matching type (set to 1) and its dense-node factor (used).
  Row metis{"metis values in full", "manual_animal", {}, {"--batch --metis2147483647,2147483647,99999 weights"}, 0,
            {"No. graph separators too large 2147483647", "-> set to value = 14",
             "Edge matching 0 invalid option 99999", "Options to be used=   14 2147483647  1  1"},
            {"****"}, nullptr, nullptr};
  // [[1,1],[1,1]] has the eigenvalues 2 and 0; a floor of 5 raises both,
  // so the matrix inverted is 5 I: rank 2, log determinant ln 25, inverse
  // I / 5.
  Row eig{"inveig floor above the eigenvalues", "inv_eig_raised/e.dat", {}, {"--invEIG5 e.dat"}, 0,
          {"INVERSE: \"New\" matrix written out to file\"e.dat.new\"", "Rank of matrix found     = 2"},
          {"Log determinant          = 0\n"}, nullptr, nullptr};
  eig.check = [](const fs::path& w, const std::string& screen) {
    EXPECT_NEAR(screen_value(screen, "Log determinant          ="), std::log(25.0), 1e-8) << screen;
    std::istringstream raised(slurp((w / "e.dat.new").string())), inv(slurp((w / "e.dat.inv").string()));
    int i = 0, j = 0;
    double v = 0.0;
    for (double want : {5.0, 5.0}) {
      ASSERT_TRUE(raised >> i >> j >> v);
      EXPECT_EQ(i, j);
      EXPECT_NEAR(v, want, 1e-12);
      ASSERT_TRUE(inv >> i >> j >> v);
      EXPECT_EQ(i, j);
      EXPECT_NEAR(v, 1.0 / want, 1e-14);
    }
  };
  return {metis, eig};
}

// A row of --snap on the animal model of snap_animal8 (five subjects) with
// the allele counts `counts`, and what the screen must hold.
Row snap_row(const std::string& name, const std::string& folder, const std::string& counts, int exit,
             std::vector<std::string> has) {
  Row r{name, folder, {}, {"--batch --snap run"}, exit, std::move(has), {"internal error"}, nullptr, nullptr};
  r.before_last = [counts](const fs::path& w) {
    std::ofstream(w / "QTLAllels.dat", std::ios::trunc | std::ios::binary) << counts;
  };
  return r;
}

// 11. "QTLAllels.dat" checked line by line.
std::vector<Row> snp_allele_rows() {
  // Each stop names the file, the line, what it holds and what was
  // expected; before, a short line took counts of 0 for the subjects it
  // lacked, blanks between digits were read as counts of 0 between them, a
  // 9 was taken as a count, and the run ended with 0 and wrong estimates.
  const std::string per_subject = "... a line of counts holds one digit 0, 1 or 2 per subject (not per data line):";
  std::vector<Row> rows = {
      snap_row("snap short line", "snap_animal8", "20102\n0121\n22110\n", 1,
               {"Error reading QTL frequencies for  1 QTLeffect2",
                "\"QTLAllels.dat\", line 2: 4 digits where 5 subjects need one each", per_subject,
                "5 digits for the 5 subjects in the order they first appear in the data file"}),
      snap_row("snap blanks between digits", "snap_animal8", "2 0 1 0 2\n", 1,
               {"\"QTLAllels.dat\", line 1: a blank at column 2: the counts stand in consecutive columns, "
                "without blanks",
                per_subject}),
      snap_row("snap a count of 9", "snap_animal8", "20102\n01210\n22190\n", 1,
               {"Error reading QTL frequencies for  1 QTLeffect3",
                "\"QTLAllels.dat\", line 3: 9 at column 4 is not a count of 0, 1 or 2"}),
      snap_row("snap a digit too many", "snap_animal8", "201021\n", 1,
               {"\"QTLAllels.dat\", line 1: 6 digits where 5 subjects need one each"}),
      snap_row("snap a name without NAMES", "snap_animal8", "rs101\n20102\n", 1,
               {"\"QTLAllels.dat\", line 1: \"r\" at column 1 is not a count of 0, 1 or 2",
                "a line of a SNP's name needs NAMES on a QTLEFF line"}),
      snap_row("snap a blank line between SNPs", "snap_animal8", "20102\n\n01210\n", 1,
               {"\"QTLAllels.dat\", line 2: a blank line before the lines of SNP 2"}),
      // A file that ends inside a SNP (after its name line, or after the
      // first of its two lines of counts) is cut short: before, it ended
      // with 0 and "1 SNPs processed", its last SNP lost without a word.
      // The lines of the SNP before are on disk.
      snap_row("snap file ends after a name line", "snap_names_first_line", "1001\n20102\n01210\n1002\n", 1,
               {"Error reading QTL frequencies for  1 1002",
                "\"QTLAllels.dat\", line 4: the last line of the file, and SNP 2 (\"1002\") lacks all its lines of "
                "counts",
                "... with NAMES each SNP is a line of its name, then 2 lines of counts, one per QTLEFF line:",
                "the file ends inside SNP 2, so it seems cut short"}),
      // names that read as counts: a file without name lines, with NAMES,
      // ends after the name line of its second SNP (line 4)
      snap_row("snap file without names given NAMES", "snap_names_first_line", "20102\n01210\n22110\n12021\n", 1,
               {"\"QTLAllels.dat\", line 4: the last line of the file, and SNP 2 (\"12021\") lacks all its lines",
                "every SNP's name line reads as a line of counts: a file without name lines needs no NAMES"}),
  };
  Row cut = snap_row("snap file ends after a first line of counts", "snap_names_first_line",
                     "20102\n01210\n22110\n\n\n", 1,
                     {"Error reading QTL frequencies for  2 QTLeffect2",
                      "\"QTLAllels.dat\", line 3: the last line of the file, and SNP 2 (\"QTLeffect2\") lacks 1 of its "
                      "2 lines of counts",
                      "... each SNP is 2 lines of counts, one per QTLEFF line:"});
  cut.edits = {{"run.par", "QTLEFF snpa(1) NAMES", "QTLEFF snpa(1)"}};
  cut.check = [](const fs::path& w, const std::string&) {
    EXPECT_EQ(zl::testing_files::file_lines((w / "QTLSolutions.dat").string()).size(), 2u);
  };
  rows.push_back(cut);
  // A name line is a name, digits too: "10001" and "10002" (which read as
  // counts of the 5 subjects) give the estimates of the same file with
  // the names snpA and snpB, with a warning that the file looks like one
  // without names.
  Row numeric = snap_row("snap numeric names", "snap_names_first_line",
                         "10001\n20102\n01210\n10002\n22110\n12021\n", 0,
                         {" 2 SNPs processed",
                          "WARNING : every SNP's name line in \"QTLAllels.dat\" reads as a line of allele counts"});
  numeric.edits = {{"QTLAllels.dat", "1001\n", "snpA\n"}, {"QTLAllels.dat", "1002\n", "snpB\n"}};
  numeric.runs = {"--batch --snap run", "--batch --snap run"};
  numeric.check = [](const fs::path& w, const std::string&) {
    const auto lines = zl::testing_files::file_lines((w / "QTLSolutions.dat").string());
    ASSERT_EQ(lines.size(), 8u);
    const char* names[2][4] = {{"snpA-1", "snpA-2", "snpB-1", "snpB-2"}, {"10001-1", "10001-2", "10002-1", "10002-2"}};
    for (std::size_t k = 0; k < 4; ++k) {
      std::istringstream a(lines[k]), b(lines[k + 4]);
      double u[3] = {}, v[3] = {};
      std::string na, nb;
      ASSERT_TRUE(a >> u[0] >> u[1] >> u[2] >> na) << lines[k];
      ASSERT_TRUE(b >> v[0] >> v[1] >> v[2] >> nb) << lines[k + 4];
      EXPECT_EQ(na, names[0][k]);
      EXPECT_EQ(nb, names[1][k]);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], u[i], 1e-12 * (1.0 + std::fabs(u[i]))) << k;
    }
  };
  rows.push_back(numeric);
  // Carriage returns, blanks after the last digit and blank lines at the
  // end are no fault: the estimates of snap_animal8, fitted there by hand
  // (u = x'Py / x'Px with x the centred counts), come out unchanged.
  Row sound = snap_row("snap line ends and blank lines at the end", "snap_animal8",
                       "20102\r\n01210  \r\n22110\t\n11111\n\n\n", 0, {" 4 SNPs processed"});
  sound.check = [](const fs::path& w, const std::string&) {
    const auto lines = zl::testing_files::file_lines((w / "QTLSolutions.dat").string());
    ASSERT_EQ(lines.size(), 4u);
    const double want[3][3] = {
        {0.662292, 4.15191, 0.159515}, {-0.295091, 6.37602, -0.0462813}, {-0.347991, 4.71015, -0.0738810}};
    for (int k = 0; k < 3; ++k) {
      std::istringstream in(lines[static_cast<std::size_t>(k)]);
      double u = 0.0, se = 0.0, t = 0.0;
      ASSERT_TRUE(in >> u >> se >> t) << lines[static_cast<std::size_t>(k)];
      EXPECT_NEAR(u, want[k][0], 1e-5);
      EXPECT_NEAR(se, want[k][1], 1e-4);
      EXPECT_NEAR(t, want[k][2], 1e-6);
    }
  };
  rows.push_back(sound);
  return rows;
}

// The words of a line.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// The levels of the interaction age*sex in "d.dat" of muv_equal_missing
// (animal sex age wt y1 y2 y3, -99 missing): for trait t the codes age x
// 60 + sex (60 the number of levels of age in the DATA block) of the lines
// on which the trait is not missing, each with its number of records.
std::map<long, int> age_sex_levels(const fs::path& w, int t) {
  std::map<long, int> n;
  for (const std::string& l : zl::testing_files::file_lines((w / "d.dat").string())) {
    const auto v = words_of(l);
    if (v.size() < 7 || std::stod(v[static_cast<std::size_t>(3 + t)]) == -99) continue;
    ++n[static_cast<long>(std::stod(v[2]) * 60 + std::stod(v[1]))];
  }
  return n;
}

// One model for three traits with missing values, and the interaction
// age*sex: trait 1 has 57 levels of it, trait 2 56 and trait 3 52.
// "SumModel.out" lists each trait's count (a block per trait), and
// "FixSolutions.out" gives each level of each trait its code age x 60 +
// sex and its records, then the unlabelled line of the effect: the mean
// b of its solutions, of which the column SolSum=0 holds each solution's
// deviation.
void check_interaction_files(const fs::path& w, const std::string&) {
  // "SumModel.out": the count of each trait block
  std::map<int, int> counted;
  int block = 0;
  bool fixed = false;
  for (const std::string& l : zl::testing_files::file_lines((w / "SumModel.out").string())) {
    if (l == " Fixed effects") fixed = true;
    if (!fixed) continue;
    if (l.empty()) break;
    const auto v = words_of(l);
    if (v.size() == 3 && v[2] == "nlev") block = std::stoi(v[0]);
    if (v.size() == 3 && v[1] == "\"age*sex\"") counted[block] = std::stoi(v[2]);
  }
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(counted[t], static_cast<int>(age_sex_levels(w, t).size())) << "trait " << t;

  // "FixSolutions.out": per trait the levels, then the effect's line
  int trait = 0;
  std::map<int, std::map<long, int>> codes;
  std::map<int, std::vector<double>> solutions, deviations;
  std::map<int, double> mean;
  for (const std::string& l : zl::testing_files::file_lines((w / "FixSolutions.out").string())) {
    const auto v = words_of(l);
    if (l.find("Fixed effects for trait no.") != std::string::npos) trait = std::stoi(v[5]);
    if (v.size() < 3 || v[1] != "age*sex") continue;
    if (v.size() == 3) {
      mean[trait] = std::stod(v[2]);
    } else {
      ASSERT_GE(v.size(), 9u) << l;
      codes[trait][std::stol(v[2])] = std::stoi(v[7]);
      solutions[trait].push_back(std::stod(v[4]));
      deviations[trait].push_back(std::stod(v[6]));
    }
  }
  for (int t = 1; t <= 3; ++t) {
    SCOPED_TRACE("trait " + std::to_string(t));
    EXPECT_EQ(codes[t], age_sex_levels(w, t));
    ASSERT_EQ(mean.count(t), 1u);
    double sum = 0;
    for (double u : solutions[t]) sum += u;
    EXPECT_NEAR(mean[t], sum / static_cast<double>(solutions[t].size()), 2e-5);
    for (std::size_t l = 0; l < solutions[t].size(); ++l) EXPECT_NEAR(deviations[t][l], solutions[t][l] - mean[t], 2e-5);
  }
}

// 12. The last gaps of the manual and of the messages: each stop says the
// way out, and the files say what they hold.
std::vector<Row> way_out_rows() {
  const std::vector<Edit> interaction = {{"run.par", "  FIX sex\n", "  FIX sex\n  FIX age*sex\n"}};
  Row levels{"interaction levels per trait under one model", "muv_equal_missing", interaction, {"--batch --blup run"},
             0, {}, {}, nullptr, check_interaction_files};
  Row not_unique{"interaction codes not unique say to raise the first column's levels",
                 "muv_equal_missing",
                 {{"run.par", "  FIX sex\n", "  FIX sex\n  FIX sex*age\n"}},
                 {"--batch --setup run"},
                 1,
                 {" ***** ERROR scanning data: interaction codes not unique ! *****", "Pairs of codes : 2 40 and 1 42",
                  "   ... the code of a level is \"sex\" x 2 + \"age\", 2 the number of levels of \"sex\" in the DATA block",
                  "   ... raise that number above the largest code of \"age\" less its smallest (to 3 or more for these two "
                  "pairs)"},
                 {},
                 nullptr,
                 nullptr};
  // a sire model of two traits on one line, without a SUB line
  Row sire{"sire model of two traits names the SUB line",
           "manual_sire",
           {{"daughters.par", "ANALYSIS UNI", "ANALYSIS MUV 2"},
            {"daughters.par", "MODEL\n", "MODEL EQ\n"},
            {"daughters.par", "  TRAIT yield\n", "  TRAIT yield 1\n  TRAIT yield 2\n"},
            {"daughters.par", "VARIANCE sire 1\n  2.0", "VARIANCE sire 2\n  2.0 1.0 2.0"},
            {"daughters.par", "VARIANCE residual 1\n  40.0", "VARIANCE residual 2\n  40.0 10.0 40.0"}},
           {"--batch daughters"},
           1,
           {" Sire model analysis - missing subject code",
            "   ... with 2 traits the records of one daughter (the subject) are taken together and share the residual "
            "covariances,",
            "   ... give the data file a column with the daughter's code and name it on a SUB line of the MODEL block: SUB "
            "daughter"},
           {},
           nullptr,
           nullptr};
  // the pair of a sire - maternal grandsire model of two traits: the pair's
  // first column holds the sire, which is no subject either
  Row sire_mgs{"sire and maternal grandsire pair of two traits names the SUB line",
               "manual_sire_mgs",
               {{"granddaughters.par", "ANALYSIS UNI", "ANALYSIS MUV 2"},
                {"granddaughters.par", "MODEL\n", "MODEL EQ\n"},
                {"granddaughters.par", "  TRAIT yield\n", "  TRAIT yield 1\n  TRAIT yield 2\n"},
                {"granddaughters.par", "VARIANCE sire+mgs 2\n  3.0  0.5\n       2.0",
                 "VARIANCE sire+mgs 4\n  3.0 1.0 0.5 0.2\n  3.0 0.2 0.5\n  2.0 1.0\n  2.0"},
                {"granddaughters.par", "VARIANCE residual 1\n  40.0", "VARIANCE residual 2\n  40.0 10.0 40.0"},
                {"granddaughters.par", "SE+\n  SUM phen 1 2 4\n  VRA sire 2 8\nEND\n", ""}},
               {"--batch granddaughters"},
               1,
               {" Sire model analysis - missing subject code",
                "   ... with 2 traits the records of one daughter (the subject) are taken together and share the "
                "residual covariances,",
                "   ... give the data file a column with the daughter's code and name it on a SUB line of the MODEL "
                "block: SUB daughter"},
               {"RPTCOV"},
               nullptr,
               nullptr};
  // weights beyond 1e-6 to 1e6 stop as the data are read, naming the line
  Row resi{"residual weight 1e-300",
           "weight_resi_like1",
           {{"d.dat", "3 1 0.5 9.7", "3 1 1e-300 9.7"}},
           {"--batch --like1 run"},
           1,
           {" ***** ERROR : weight outside 1e-6 to 1e6 - cannot scale the residual variance",
            "       Data file \"d.dat\", line 3: weight 1e-300 in column \"w\" of a record of trait 1 (\"y\")",
            "(WEIGHT w RESI): every weight must lie from 1e-6 to 1e6",
            "divide every weight by one number to bring them into the range (the residual variance takes it up)"},
           {"positive definite"},
           nullptr,
           [](const fs::path& w, const std::string&) { EXPECT_FALSE(fs::exists(w / "LogLikeOnly")); }};
  Row before{"weight 1e308 of the observations",
             "weight_prescale_like1",
             {{"d.dat", "2 2 1.25 9.93", "2 2 1e308 9.93"}},
             {"--batch --like1 run"},
             1,
             {" ***** ERROR : weight outside 1e-6 to 1e6 - cannot weigh the record before the analysis",
              "       Data file \"d.dat\", line 2: weight 1e+308 in column \"w\"",
              "(the units of the trait take it up)"},
             {"NaN"},
             nullptr,
             nullptr};
  return {levels, not_unique, sire, sire_mgs, resi, before};
}

// 13. Repeated records of two traits: where RPTCOV goes and which codes
// there are, a TSELECT column that is no data column named as the
// SPECIAL block's, and the animals with unequal numbers of records of
// two traits named, with what that means under the code in force (the
// animals of "repeat_indescr_bound": 101, 105, 107 and 110 have 2
// records of trait 1 and 1 of trait 2, 102, 106 and 108 1 and 2, 103 3
// and 2).
std::vector<Row> rptcov_rows() {
  const std::string base = "repeat_indescr_bound";
  const std::string like = "--batch --like1 run";
  const std::vector<std::string> animals = {
      "WARNING: 8 animals have unequal numbers of repeated records of two traits",
      "    Animal 101 has 2 records of trait 1, 1 record of trait 2 (4 animals alike)\n",
      "    Animal 102 has 1 record of trait 1, 2 records of trait 2 (3 animals alike)\n",
      "    Animal 103 has 3 records of trait 1, 2 records of trait 2\n"};
  auto with = [](std::vector<std::string> v, const std::vector<std::string>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const std::vector<std::string> old_lines = {"Unequal no. of repeated records for combination"};
  return {
      {"repeated records of two traits without RPTCOV",
       base,
       {{"run.par", "SPECIAL\nRPTCOV INDESCR\nEND\n", ""}},
       {"--batch run"},
       1,
       {"    via option RPTCOV -- but this has not been set!",
        "    -> add a line \"RPTCOV code\" to the SPECIAL block of the parameter file",
        "         INDESCR  every record of one trait with every record of the other",
        "         ALIGNED  the k-th record of one trait with the k-th record of the other",
        "         TSELECT name  records taken at the same time (name: the time column)", "         ZEROALL  none"},
       {},
       nullptr,
       nullptr},
      {"TSELECT names no column of the data",
       base,
       {{"run.par", "\nRPTCOV INDESCR\n", "\nRPTCOV TSELECT tme\n"}},
       {"--batch run"},
       1,
       {"Time column \"tme\" of \"RPTCOV TSELECT\" in the SPECIAL block not found in DATA",
        "record as a code; the columns of trait 1 are:", "\"trno\" \"animal\" \"pe\" \"sex\" \"y1\""},
       {"Variable in MODEL not found in DATA"},
       nullptr,
       nullptr},
      {"unequal numbers under ALIGNED",
       base,
       {{"run.par", "\nRPTCOV INDESCR\n", "\nRPTCOV ALIGNED\n"}},
       {like},
       0,
       with(animals, {"    ... RPTCOV ALIGNED pairs the k-th record of one trait with the k-th record of the other:",
                      "the records beyond the smaller number have no residual covariance with the other trait"}),
       old_lines,
       nullptr,
       nullptr},
      {"unequal numbers under INDESCR",
       base,
       {{"run.par", "  30 20\n", "  30 10\n"}},
       {like},
       0,
       with(animals, {"    ... RPTCOV INDESCR gives every record of one trait the residual covariance with every"}),
       old_lines,
       nullptr,
       nullptr},
      {"unequal numbers under ZEROALL",
       base,
       {{"run.par", "\nRPTCOV INDESCR\n", "\nRPTCOV ZEROALL\n"}},
       {like},
       0,
       with(animals, {"    ... RPTCOV ZEROALL gives records of different traits no residual covariance, whatever",
                      "Residual covariance COVS Z 1 2 held at zero (not estimated): RPTCOV ZEROALL gives records of "
                      "different traits no covariance"}),
       old_lines,
       nullptr,
       nullptr},
  };
}

// 14. RPTCOV TSELECT bounds the residual covariance by the records of two
// traits taken at one time.  The cows of manual 9.16 with a time column,
// the first two lines of a cow at time 1 and its third at time 2: cow 11
// has 2 records of each trait at time 1, so r12 needs r12**2 < 4.0 * 0.4
// / 4 = 0.4.  A start of 1.2 stops before any log L, naming the cow, the
// time and the bound; 0.5, beyond the bound of a cow's 3 and 3 records
// (0.1778) but within that of one time, gives a log L.
std::vector<Row> tselect_rows() {
  const std::vector<Edit> edits = {{"cows.par", "  sex 2\n", "  sex 2\n  time 2\n"},
                                   {"cows.par", "\n  RPTCOV ALIGNED\n", "\n  RPTCOV TSELECT time\n"}};
  const auto times = [](const fs::path& w) {
    std::ifstream in(w / "cows.dat");
    std::ostringstream out;
    std::map<std::string, int> lines;
    for (std::string cow, pe, sex, yield, fat; in >> cow >> pe >> sex >> yield >> fat;)
      out << cow << " " << pe << " " << sex << " " << (++lines[cow] <= 2 ? 1 : 2) << " " << yield << " " << fat << "\n";
    std::ofstream(w / "cows.dat", std::ios::trunc) << out.str();
  };
  auto with_start = [&](const std::string& r12) {
    std::vector<Edit> e = edits;
    e.push_back({"cows.par", "  4.0  0.6\n", "  4.0  " + r12 + "\n"});
    return e;
  };
  Row outside{"tselect start outside the bound of a time",
              "manual_rptcov",
              with_start("1.2"),
              {"--batch cows"},
              1,
              {"***** ERROR : the starting values of the residual covariance matrix do not fit the repeated records "
               "(RPTCOV TSELECT)",
               "   Animal 11 has 2 records of trait 1 (\"yield\"), 2 records of trait 2 (\"fat\") at time 1\n",
               "   ... the covariance matrix of its 4 residuals at that time is not positive definite",
               "   RPTCOV TSELECT gives every record of trait i and every record of trait j of an animal taken at one time",
               "        r_ij**2 < r_ii * r_jj / (n_i * n_j)",
               "   Traits 1 and 2 of animal 11 at time 1 (n = 2 and 2): r12**2 = 1.44, not below 0.4",
               "   -> start r12 in VARIANCE residual between -0.632456 and 0.632456 (bounds excluded)"},
              {"Invalid code returned", "something has gone drastically wrong", "DPOTRF"},
              times,
              [](const fs::path& w, const std::string&) { EXPECT_FALSE(fs::exists(w / "BestPoint")); }};
  Row inside{"tselect start within the bound of a time",
             "manual_rptcov",
             with_start("0.5"),
             {"--batch --like1 cows"},
             0,
             {"Single log L evaluation:",
              "Option set: residual covariances among repeated records for  different traits: \"TSELECT\""},
             {"do not fit the repeated records"},
             times,
             nullptr};
  return {outside, inside};
}

// A step before the last run that keeps only the lines of a data file for
// which keep(the line's numbers) holds.
std::function<void(const fs::path&)> keep_lines(const std::string& file,
                                                std::function<bool(const std::vector<double>&)> keep) {
  return [file, keep](const fs::path& w) {
    std::string kept;
    for (const std::string& l : zl::testing_files::file_lines((w / file).string())) {
      std::istringstream in(l);
      std::vector<double> v;
      for (double x; in >> x;) v.push_back(x);
      if (keep(v)) kept += l + "\n";
    }
    std::ofstream(w / file, std::ios::trunc | std::ios::binary) << kept;
  };
}

// 15. Starts, files and factors at their extremes: the right answer, or a
// stop that names the cause.
std::vector<Row> extreme_rows() {
  // -- starts of random-regression residual classes: the manual's two
  // traits (9.14) with two HET classes, the second (ages 240 and 300)
  // without weights (trait 1).  Raw variance of the weights 303.54; a
  // class started at 1e10 used to run to "converged" at a point whose
  // gradient still promised 1,500 times the criterion, 1e15 to a stop
  // in the factorisation naming neither start nor class.
  const auto classes = [](const std::string& first) {
    return std::vector<Edit>{{"measures.par", "VARIANCE residual 2 HOM\n  15  2\n      5\n",
                              "VARIANCE residual 2 HET 2\n  60 180 " + first + " 2 5\n  240 300 15 2 5\n"}};
  };
  const auto no_old_weights = keep_lines("measures.dat", [](const std::vector<double>& v) {
    return v.size() < 5 || !(v[0] == 1 && v[4] >= 240);
  });
  const std::vector<std::string> refused = {"Starting value for variance component exceeds raw variance",
                                            "    residual class    1 of 2 (range 60 to 180)",
                                            "Value exceeds 5 times raw value - I cowardly refuse!"};
  Row start{"rr residual class started at 1e10", "manual_mrr", classes("1e10"), {"--batch measures"}, 1, refused,
            {"DPOTRF", "converged"}, no_old_weights, nullptr};
  // -c from a "BestPoint" whose class 1 has 1e30: the value is named where it stands
  Row best{"rr residual class of 1e30 in BestPoint, -c", "manual_mrr", classes("15"), {"--batch -c measures"}, 1, refused,
           {"DPOTRF", "converged"}, nullptr, nullptr};
  best.has.push_back("The value is that of \"BestPoint\" (-c): correct it there, or run without -c from the VARIANCE blocks");
  best.before_last = [no_old_weights](const fs::path& w) {
    no_old_weights(w);
    std::ofstream(w / "BestPoint") << "-800 19 528\n 1e30 2 5 15 0 5\n 30 0 5 0 5 0 1 10 0 2\n 15 2 5\n";
  };

  // -- "#held" lines of numbers beyond an int: passed over as other damaged
  // lines (the sanitizer build stopped on the cast)
  Row held{"BestPoint held lines beyond an int, --best", "manual_bivariate", {}, {"--best --batch growth"}, 0,
           {"\"BestSoFar.out\""}, {"held at zero"}, nullptr, nullptr};
  held.before_last = [](const fs::path& w) {
    std::ofstream(w / "BestPoint") << "-528.7 6 100\n 35 3 6\n 15 2 3\n#held COVS A 1 2147483648\n"
                                   << "#held COVS A 1 1e300\n#held COVS A -1e300 2\n";
  };

  // -- --quapp on factors large beside their spacing s: through (z - s,
  // -5), (z, -4), (z + s, -6) the vertex is z - s/6 (the textbook form
  // wrote 9999998.360873 for the first, 100000000.666667 for the second);
  // factors 1e300 apart overflow the fit
  const std::string points = "0.7 -10.02\n0.1 -12\n0.5 -9\n0.9 -11.5\n0.3 -10\n";
  auto quapp = [&points](const std::string& name, const std::string& three, const std::string& line) {
    return Row{name, "sim_quapp", {{"LogL4Quapprox.dat", points, three}}, {"--quapp --batch run"}, 0,
               {"Written out parameter file \"zlmnew.par\""}, {}, nullptr,
               [line](const fs::path& w, const std::string&) {
                 const auto lines = zl::testing_files::file_lines((w / "zlmnew.par").string());
                 ASSERT_GE(lines.size(), 7u);
                 EXPECT_EQ(lines[6], line);
               }};
  };
  Row large = quapp("quapp factors 1e7 spaced 0.001", "1e7 -5\n10000000.001 -4\n10000000.002 -6\n",
                    "PEDIGREE ped.dat +SEX10000000.000833 +INBR");
  Row larger = quapp("quapp factors 1e8 spaced 1", "1e8 -5\n100000001 -4\n100000002 -6\n",
                     "PEDIGREE ped.dat +SEX100000000.833333 +INBR");
  Row overflow{"quapp factors 1e300 apart", "sim_quapp", {{"LogL4Quapprox.dat", points, "1e300 -5\n2e300 -4\n3e300 -6\n"}},
               {"--quapp --batch run"}, 1,
               {"QUAPPROX: approximation failed", "the fit to the three points is not a finite number: no new factor"},
               {"less than 0.0005", "Written out"}, nullptr, nullptr};

  // -- a trait without records, named before the order of the traits is
  // judged: two traits with repeated records (PEQ), and the manual's
  // random regression of two traits
  const std::vector<std::string> unrecorded = {"***** ERROR : trait 1 (y1) has no records",
                                               "no line of the data file \"d.dat\" with its trait number (1)"};
  const auto no_trait1 = [](const std::vector<double>& v) { return v.empty() || v[0] != 1; };
  Row peq{"two traits with repeats, no record of trait 1", "muv_repeated", {}, {"--batch --like1 peq"}, 1, unrecorded,
          {"preceed"}, keep_lines("d.dat", no_trait1), nullptr};
  Row rr{"random regression of two traits, no record of trait 1", "manual_mrr", {}, {"--batch --like1 measures"}, 1,
         {"***** ERROR : trait 1 (weight) has no records"}, {"preceed"}, keep_lines("measures.dat", no_trait1), nullptr};

  // -- at the bound of repeated records: -c from a "BestPoint" beyond it
  // (animal 103, 3 and 2 records: r12**2 below 30 * 30 / 6) says to mend
  // "BestPoint"; an ALIGNED start near a singular residual matrix (r12 of
  // 4.0 and 0.4 at 1.2649110, pivot 4e-8) says why its pivot is replaced
  Row beyond{"continuation from a BestPoint beyond the bound", "repeat_indescr_bound", {{"run.par", "  30 20\n", "  30 5\n"}},
             {"--batch -c --like1 run"}, 1,
             {"   ... in this continuation run the values of \"BestPoint\"",
              "   -> start r12 in \"BestPoint\" between -12.2474 and 12.2474 (bounds excluded)",
              "(-c reads the starting values there, not in the VARIANCE blocks; without -c the run starts from those)"},
             {"in VARIANCE residual between"}, nullptr, nullptr};
  beyond.before_last = [](const fs::path& w) { std::ofstream(w / "BestPoint") << "-500 6 100\n 30 20 30\n 5 0 4\n"; };
  Row aligned{"aligned start near a singular residual matrix", "manual_rptcov",
              {{"cows.par", "  4.0  0.6\n", "  4.0  1.2649110\n"}}, {"--batch --like1 cows"}, 0,
              {"   ... the pivot is above 0: the matrix of starting values is positive definite,",
               "       but the pivot is below 1E-06, where the matrix is too near singular to invert",
               "   -> moved off it: the pivot set to 0.01, the variance of row 2 raised by 0.0099999"},
              {"Matrix of starting values is \"invalid\""}, nullptr, nullptr};

  // -- design weights that all vanish from the equations (1e-300 lies in
  // the range -1e4 to 1e4, its square below the doubles')
  Row design{"design weights all 1e-300", "design_wdesign", {}, {"--batch --like1 run"}, 1,
             {"***** ERROR : every design weight of trait 1 (\"y\") is 0 or too small to count",
              "Data file \"d.dat\", column \"w\": the weights of its 100 records lie from 1e-300 to 1e-300"},
             {"DPOTRF"}, nullptr, nullptr};
  design.before_last = [](const fs::path& w) {
    std::string out;
    for (const std::string& l : zl::testing_files::file_lines((w / "d.dat").string())) {
      std::istringstream in(l);
      std::string c[6];
      for (auto& x : c) in >> x;
      out += c[0] + " " + c[1] + " " + c[2] + " " + c[3] + " 1e-300 " + c[5] + "\n";
    }
    std::ofstream(w / "d.dat", std::ios::trunc) << out;
  };

  // -- ZEROUT of flock-years nested in flocks: one a flock (2, 4, 6, 8)
  // with the program's own zero of fy 1 drops the contrast fy 1 - fy 2
  // (rank 8 of 9), said on the screen, in the log and in
  // "FixSolutions.out"; 4, 6, 8 are the dependencies the check finds
  const std::string zeroout = "ZEROUT\n  fy 2\n  fy 4\n  fy 6\n  fy 8\nEND\n";
  const std::vector<std::string> lost = {
      " WARNING: a ZEROUT level is no dependency among the fixed effects",
      "    ZEROUT fy 2 (trait 1): its pivot in the least-squares check is not zero",
      "X has rank 8 with the ZEROUT levels, 9 without them"};
  Row nested{"zeroout of a level that is no dependency", "zeroout_nested", {},
             {"--batch --blup run"}, 0, lost, {"ZEROUT fy 4", "ZEROUT fy 6"}, nullptr, nullptr};
  nested.before_last = [zeroout](const fs::path& w) { std::ofstream(w / "run.par", std::ios::app) << zeroout; };
  nested.check = [lost](const fs::path& w, const std::string&) {
    const std::string log = slurp((w / "ZELMOR.log").string()), fix = slurp((w / "FixSolutions.out").string());
    for (const std::string& l : lost) {
      EXPECT_NE(log.find(l), std::string::npos) << l;
      EXPECT_NE(fix.find(l), std::string::npos) << l << "\n" << fix;
    }
  };
  Row dependent{"zeroout of dependencies only", "zeroout_nested", {}, {"--batch --blup run"}, 0, {},
                {"no dependency"}, nullptr, [](const fs::path& w, const std::string&) {
                  EXPECT_EQ(slurp((w / "FixSolutions.out").string()).find("no dependency"), std::string::npos);
                }};
  dependent.before_last = [](const fs::path& w) {
    std::ofstream(w / "run.par", std::ios::app) << "ZEROUT\n  fy 4\n  fy 6\n  fy 8\nEND\n";
  };
  return {start, best, held, large, larger, overflow, peq, rr, beyond, aligned, design, nested, dependent};
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (const auto& group : {held_gin_rows(), quapp_rows(), indescr_rows(), parfile_rows(), subject_rows(), pxem_rows(),
                            pool_rows(), bestpoint_rows(), option_value_rows(), snp_allele_rows(), way_out_rows(),
                            rptcov_rows(), tselect_rows(), extreme_rows()})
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

INSTANTIATE_TEST_SUITE_P(Items, NewUsers, ::testing::ValuesIn(all_rows()), row_name);

}  // namespace new_users

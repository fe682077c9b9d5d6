// Input that the program cannot place stops the run, exit 1, with a
// message that names where it stands: a word or number of the parameter
// file out of place or out of range (naming the line), a log L of the
// first line of "BestPoint" that no log L can be, and a stamp of
// "AvInfoParms" changed since it was written (the AI files are then of no
// point, for --best --readai and --sample alike).  One row of the table is
// one case: the case folders it starts from, the edits of their files,
// the run options and a fragment of the message the screen must hold.
// Runs on every build, the Release build included.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "case_edits.h"
#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace unplaced_input {

namespace fs = std::filesystem;
using zl::testing_files::slurp;

using zl::testing_cases::Edit;

struct Row {
  std::string name;
  std::string folders;  // case folders, or files of them, copied in order (a later file replaces an earlier one)
  std::vector<Edit> edits;
  std::string args;     // run options and the parameter file
  std::string message;  // a fragment of the screen; "#L" stands for the line of the first edit
  int exit = 1;
};

// Physical line number (from 1) of position at of text.
int line_at(const std::string& text, std::size_t at) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

// A folder w with the row's files, edited; the line of its first edit, 0
// when an edit finds no text to replace.
int prepare(const fs::path& w, const Row& row) {
  zl::testing_cases::copy_cases(w, row.folders);
  int line = -1;
  std::string text;
  for (const Edit& e : row.edits) {
    const auto at = zl::testing_cases::apply_edit(w, e, text);
    if (at == std::string::npos) return 0;
    if (line < 0) line = line_at(text, at);
  }
  return std::max(line, 1);
}

// Runs the program in w; its exit status (-1 for a signal), the screen in out.
int run(const fs::path& w, const std::string& args, std::string& out) {
  const std::string cmd = "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' " + args + " > screen.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  out = slurp((w / "screen.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string with_line(std::string s, int line) {
  for (auto p = s.find("#L"); p != std::string::npos; p = s.find("#L")) s.replace(p, 2, std::to_string(line));
  return s;
}

void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path w = fs::current_path() / "unplaced";
    const int line = prepare(w, row);
    ASSERT_GT(line, 0) << "the fixture lacks the text to edit";
    std::string out;
    EXPECT_EQ(run(w, row.args, out), row.exit) << out;
    for (const char* report : {"AddressSanitizer", "runtime error:", "internal error"})
      EXPECT_EQ(out.find(report), std::string::npos) << out;
    const std::string want = with_line(row.message, line);
    EXPECT_NE(out.find(want), std::string::npos) << "lacks: " << want << "\n" << out;
  }
}

// ---- the parameter file -----------------------------------------------------

const std::string kBiv = "manual_bivariate";  // ANALYSIS MUV 2, MODEL EQ
const std::string kPc3 = "em_pxem_rank2";     // ANALYSIS MUV PC 3, a matrix of rank 2
const std::string kRR = "manual_rr";          // ANALYSIS RR, HET residual of two ranges
const std::string kUni = "manual_animal";     // ANALYSIS UNI
const std::string kCaneig = "penalty_like1_caneig";
const std::string kPhenv = "penalty_phenv_target";

std::vector<Edit> biv(const std::string& from, const std::string& to) { return {{"growth.par", from, to}}; }
std::vector<Edit> pc3(const std::string& from, const std::string& to) { return {{"run.par", from, to}}; }

TEST(UnplacedInput, ParameterFileWordsOutOfPlaceStopAtTheirLine) {
  const std::string b = "--batch growth", p3 = "--batch run", rr = "--batch weighings";
  const std::string pen = "--batch --like1 run";
  const std::vector<Row> rows = {
      // the count of traits, then a word: reduced ranks stand before the count
      {"MUV 3 PC", kPc3, pc3("ANALYSIS MUV PC 3", "ANALYSIS MUV 3 PC"), p3,
       "line #L: cannot place \"PC\" after the number of traits"},
      {"MUV 3 PC, hint", kPc3, pc3("ANALYSIS MUV PC 3", "ANALYSIS MUV 3 PC"), p3, "ANALYSIS MUV PC 3"},
      {"MUV 2 and a word", kBiv, biv("ANALYSIS MUV 2", "ANALYSIS MUV 2 traits"), b,
       "line #L: cannot place \"traits\" after the number of traits"},
      {"UNI 2", kUni, {{"weights.par", "ANALYSIS UNI", "ANALYSIS UNI 2"}}, "--batch weights",
       "line #L: cannot place \"2\" after the analysis code UNI"},
      {"RR and a word", kRR, {{"weighings.par", "ANALYSIS RR", "ANALYSIS RR legendre"}}, rr,
       "line #L: cannot place \"legendre\" after the analysis code RR"},
      // a rank without PC
      {"rank without PC", kPc3,
       {{"run.par", "VARIANCE group 3 2", "VARIANCE group 3 2"}, {"run.par", "ANALYSIS MUV PC 3", "ANALYSIS MUV 3"}}, p3,
       "line #L: cannot place \"2\" as the rank of \"group\""},
      {"rank without PC, univariate", kUni, {{"weights.par", "VARIANCE animal 1", "VARIANCE animal 1 0"}},
       "--batch weights", "line #L: cannot place \"0\" as the rank of \"animal\""},
      // the order of the residual matrix is the number of traits
      {"residual order 2147483647", kBiv, biv("VARIANCE residual 2", "VARIANCE residual 2147483647"), b,
       "line #L: cannot place \"2147483647\" as the order of the residual matrix"},
      {"residual order 0", kBiv, biv("VARIANCE residual 2", "VARIANCE residual 0"), b,
       "line #L: cannot place \"0\" as the order of the residual matrix"},
      {"residual order 1e300", kBiv, biv("VARIANCE residual 2", "VARIANCE residual 1e300"), b,
       "line #L: cannot place \"1e300\" as the order of the residual matrix"},
      {"residual order nan", kBiv, biv("VARIANCE residual 2", "VARIANCE residual nan"), b,
       "line #L: cannot place \"nan\" as the order of the residual matrix"},
      {"residual rank", kBiv, biv("VARIANCE residual 2", "VARIANCE residual 2 1"), b,
       "line #L: cannot place \"1\" as the rank of the residual matrix"},
      {"residual order, random regression", kRR,
       {{"weighings.par", "VARIANCE residual 1 HET 2", "VARIANCE residual 2 HET 2"}}, rr,
       "line #L: cannot place \"2\" as the order of the residual matrix"},
      // the other words the readers passed over
      {"VARIANCE option unknown", kBiv, biv("VARIANCE animal 2", "VARIANCE animal 2 DIAGONAL IDE"), b,
       "line #L: cannot place \"IDE\" after the option DIAGONAL"},
      {"VARIANCE word", kBiv, biv("VARIANCE animal 2", "VARIANCE animal 2 full"), b,
       "line #L: cannot place \"full\" as an option of the VARIANCE line"},
      {"a value too many", kBiv, biv("         6.0", "         6.0  60.0"), b,
       "line #L: cannot place \"60.0\" after the last of the 3 values of the residual matrix"},
      {"control variable of the classes", kRR,
       {{"weighings.par", "VARIANCE residual 1 HET 2", "VARIANCE residual 1 HET 2 DIA"}}, rr,
       "line #L: cannot place \"DIA\" as the control variable of the residual classes"},
      {"trait line", kBiv, biv("TRAIT fat 2 -9", "TRAIT fat 2 -9 kg"), b,
       "line #L: cannot place \"kg\" after the missing-value code"},
      {"trait numbers under MODEL EQ", kBiv, biv("  FIX herd", "  FIX herd 1"), b,
       "line #L: cannot place \"1\" as trait numbers of a line of one model for all traits"},
      {"a second option", kBiv, biv("RAN animal NRM", "RAN animal NRM GIN"), b,
       "line #L: cannot place \"GIN\" where the numbers of the traits stand"},
      {"MODEL and a word", kBiv, biv("MODEL EQ", "MODEL SAME"), b, "line #L: cannot place \"SAME\" after MODEL"},
      {"DATA and a word", kBiv, biv("DATA growth.dat", "DATA growth.dat grouped"), b,
       "line #L: cannot place \"grouped\" after the data file name"},
      {"column and a word", kBiv, biv("  herd 5", "  herd 5 herds"), b,
       "line #L: cannot place \"herds\" after the maximum no. of levels of a column"},
      // item 4: limits and values of the SPECIAL block, orders of fit, HET ranges
      {"PENALTY LIMIT nan", kCaneig, {{"run.par", "PENALTY CANEIG 5.0", "PENALTY LIMIT nan\nPENALTY CANEIG 5.0"}}, pen,
       "line #L : PENALTY LIMIT \"nan\" is no number"},
      {"PENALTY LIMIT -1", kCaneig, {{"run.par", "PENALTY CANEIG 5.0", "PENALTY LIMIT -1\nPENALTY CANEIG 5.0"}}, pen,
       "line #L : PENALTY LIMIT -1 is not above 0"},
      {"PENALTY LIMIT 0", kCaneig, {{"run.par", "PENALTY CANEIG 5.0", "PENALTY LIMIT 0\nPENALTY CANEIG 5.0"}}, pen,
       "line #L : PENALTY LIMIT 0 is not above 0"},
      {"PENALTY LIMIT and a word", kCaneig,
       {{"run.par", "PENALTY CANEIG 5.0", "PENALTY LIMIT 1.92 logL\nPENALTY CANEIG 5.0"}}, pen,
       "line #L: cannot place \"logL\" after the value of PENALTY LIMIT"},
      {"PHENV 0", kPhenv, {{"run.par", "PENALTY COVARM group PHENV 5.0", "PENALTY COVARM group PHENV 0\n0 0.5 1.0"}}, pen,
       "line #L : the count 0 of tuning factors reads them from the file"},
      {"PHENV 0, the file", kPhenv, {{"run.par", "PENALTY COVARM group PHENV 5.0", "PENALTY COVARM group PHENV 0\n0 0.5 1.0"}},
       pen, "names \"0\", which cannot be opened"},
      {"PHENV 1e300", kPhenv, {{"run.par", "PENALTY COVARM group PHENV 5.0", "PENALTY COVARM group PHENV 1e300"}}, pen,
       "line #L : tuning specification \"1e300\" is neither a factor"},
      {"PHENV nan", kPhenv, {{"run.par", "PENALTY COVARM group PHENV 5.0", "PENALTY COVARM group PHENV nan"}}, pen,
       "line #L : no covariance matrix \"nan\" to penalise"},
      {"PHENV -0.5", kPhenv, {{"run.par", "PENALTY COVARM group PHENV 5.0", "PENALTY COVARM group PHENV -0.5"}}, pen,
       "line #L : tuning factor -0.5 is below 0"},
      {"CANEIG 0", kCaneig, {{"run.par", "PENALTY CANEIG 5.0", "PENALTY CANEIG 0"}}, pen,
       "line #L : the count 0 of tuning factors reads them from the file"},
      {"CANEIG nan", kCaneig, {{"run.par", "PENALTY CANEIG 5.0", "PENALTY CANEIG nan"}}, pen,
       "line #L : PENALTY CANEIG \"nan\" is neither a form"},
      {"CANEIG 5.0 and a word", kCaneig, {{"run.par", "PENALTY CANEIG 5.0", "PENALTY CANEIG 5.0 LOG"}}, pen,
       "line #L: cannot place \"LOG\" after the tuning factor"},
      {"a factor too many", kCaneig, {{"run.par", "PENALTY CANEIG 5.0", "PENALTY CANEIG 2\n1.0 5.0 10.0"}}, pen,
       "cannot place \"10.0\" after the last of the 2 tuning factors"},
      {"HET range end 2^31", kRR, {{"weighings.par", "240 300  15", "240 2147483648  15"}}, rr,
       "line #L: highest value of ME variance class 2 2147483648 is outside 0 to 2147483647"},
      {"HET range start 2^31", kRR, {{"weighings.par", "240 300  15", "2147483648 2147483649  15"}}, rr,
       "line #L: lowest value of ME variance class 2 2147483648 is outside 0 to 2147483647"},
      {"COV age(0)", "manual_social", {{"pigs.par", "COV age(1)", "COV age(0)"}}, "--batch pigs",
       "line #L: order of fit 0 of covariable \"age(0)\""},
      {"COV age(-0)", "manual_social", {{"pigs.par", "COV age(1)", "COV age(-0,LEG)"}}, "--batch pigs",
       "line #L: order of fit 0 of covariable \"age(-0,LEG)\""},
      // the scale of genetic-group shares: whole, at least 1
      {"GENGROUPS scale 0", "gengroups_codes_sum", {{"run.par", "GENGROUPS ggrp 3", "GENGROUPS ggrp 3 0"}},
       "--blup --batch run", "line #L: scale of the genetic-group shares 0 is outside 1 to 2147483647"},
      {"GENGROUPS scale 2^31", "gengroups_codes_sum", {{"run.par", "GENGROUPS ggrp 3", "GENGROUPS ggrp 3 2147483648"}},
       "--blup --batch run", "line #L: scale of the genetic-group shares 2147483648 is outside 1 to 2147483647"},
      {"GENGROUPS scale 1000.5", "gengroups_codes_sum", {{"run.par", "GENGROUPS ggrp 3", "GENGROUPS ggrp 3 1000.5"}},
       "--blup --batch run", "Reading ggroups scale factor"},
  };
  check_rows(rows);
}

// ---- the first line of "BestPoint" --------------------------------------------

TEST(UnplacedInput, BestPointLogLThatNoLogLCanBeIsRefused) {
  // a penalised point: log L, parameters, tuning factor, equations, the
  // model's own log L last
  const std::string best = "--best --batch run";
  auto head = [](const std::string& to) { return std::vector<Edit>{{"BestPoint", "-100 6 16", to}}; };
  const std::vector<Row> rows = {
      {"model log L 1e300", kPhenv, head("-100 6 5.0 16 1e300"), best,
       "line 1 of \"BestPoint\": the model's log L (its last item) 1E+300 is above 1E+100, which no log L reaches"},
      {"model log L nan", kPhenv, head("-100 6 5.0 16 nan"), best,
       "line 1 of \"BestPoint\": the model's log L (its last item) \"nan\" is no number"},
      {"model log L 1e101", kPhenv, head("-100 6 5.0 16 1e101"), best,
       "line 1 of \"BestPoint\": the model's log L (its last item) 1E+101 is above 1E+100, which no log L reaches"},
      {"penalised log L 1e300", kPhenv, head("1e300 6 5.0 16 -90"), best,
       "line 1 of \"BestPoint\": log L 1E+300 is above 1E+100, which no log L reaches"},
  };
  check_rows(rows);
}

// ---- the stamp of "AvInfoParms" -----------------------------------------------------

// The AI files of the fourth iterate of docs/manual.md section 9.3 beside
// the "BestPoint" of that iterate: the files of the point.
const std::string kAiPoint = "readai_other_point readai_earlier_iterate/BestPoint";
const std::string kStamp = "point=07ebd9dfd7a9ed34";

TEST(UnplacedInput, AiFilesOfTheirPointAreTaken) {
  const fs::path w = fs::current_path() / "unplaced";
  ASSERT_EQ(prepare(w, Row{"the files of the point", kAiPoint, {}, "", ""}), 1);
  std::string out;
  ASSERT_EQ(run(w, "--best --readai --batch growth", out), 0) << out;
  EXPECT_EQ(out.find("another point"), std::string::npos) << out;
  EXPECT_NE(slurp((w / "BestSoFar.out").string()).find("COVS A 1 1"), std::string::npos);
  ASSERT_EQ(run(w, "--sample20 --batch growth", out), 0) << out;
  EXPECT_TRUE(fs::exists(w / "CovSamples_ALL.dat"));
}

TEST(UnplacedInput, AiStampNotAsWrittenTiesTheFilesToNoPoint) {
  const std::vector<std::string> stamps = {
      "POINT=07ebd9dfd7a9ed34",                              // the tag in capitals
      " point=07ebd9dfd7a9ed34",                             // a blank before it
      "point = 07ebd9dfd7a9ed34",                            // blanks around "="
      "point=07EBD9DFD7A9ED34",                              // the digits in capitals
      "point=" + std::string(10000, '7'),                    // 10,000 digits
      "POINT=48fcabf52c44037b\n" + kStamp,                   // two stamp lines, the wrong one first
      kStamp + "\n" + kStamp,                                // the stamp twice
  };
  std::vector<Row> rows;
  for (const std::string& s : stamps) {
    const std::vector<Edit> e = {{"AvInfoParms", kStamp, s}};
    const std::string name = s.substr(0, 30);
    rows.push_back({name + " --best --readai", kAiPoint, e, "--best --readai --batch growth",
                    "\"AvInfoCovs\" was written beside another point than that of \"BestPoint\"", 0});
    rows.push_back({name + " --sample", kAiPoint, e, "--sample20 --batch growth",
                    "Mismatch in the points of \"BestPoint\" and \"AvInfoCovs\"!"});
  }
  check_rows(rows);
}

// ---- input that would change the model, on every route --------------------

// The runs a row is taken to ("" the default REML run), each with its
// own stages before the one that reads the input: the reduction of a
// plain pedigree or the pedigree list without it (--solvit, the sire
// model, +SEX, +INBR), the parameter file on every route alike.
std::vector<Row> on_routes(const Row& row, const std::string& par, const std::vector<std::string>& routes) {
  std::vector<Row> out;
  for (const std::string& r : routes) {
    Row x = row;
    x.name += " " + (r.empty() ? std::string("REML") : r);
    x.args = "--batch " + r + (r.empty() ? "" : " ") + par;
    out.push_back(x);
  }
  return out;
}

TEST(UnplacedInput, InputThatWouldChangeTheModelStopsOnEveryRoute) {
  std::vector<Row> rows;
  auto add = [&](const Row& row, const std::string& par, const std::vector<std::string>& routes) {
    for (const Row& r : on_routes(row, par, routes)) rows.push_back(r);
  };
  // an animal listed twice with other values: the first record is on line
  // #L (every line a record), its repeat on the line after it
  auto ped = [](const std::string& first, const std::string& column) {
    return "(line #L): " + first + "\n  ... " + column +
           "\n  ... an animal may be listed twice only with the same values in every column";
  };
  add({"pedigree, other sire", kUni, {{"weights.ped", " 197    8   32", " 197    8   32\n 197    6   32"}}, "",
       "the same animal in record #L " + ped("197 8 32", "column 2 (sire): 6 here, 8 before")},
      "weights", {"--like1", "--blup", "--solvit"});
  add({"SIRE, other maternal grandsire", "manual_sire", {{"bulls.ped", " 31   5   8", " 31   5   8\n 31   5   0"}}, "",
       ped("31 5 8", "column 3 (maternal grandsire): 0 here, 8 before")},
      "daughters", {"--like1", "--solvit", "--redped --like1"});
  add({"SIRE+MGD, other maternal granddam", "design_sire", {{"pmgd.ped", "25 9 0 8", "25 9 0 8\n25 9 0 0"}}, "",
       ped("25 9 0 8", "column 4 (maternal granddam): 0 here, 8 before")},
      "mgd", {"--like1"});
  add({"+SEX, other sex", "manual_xlinked", {{"xlinked.ped", "   6   1   4   1", "   6   1   4   1\n   6   1   4   2"}}, "",
       ped("6 1 4 1", "column 4 (sex): 2 here, 1 before")},
      "xlinked", {"--blup"});
  add({"+INBR, other inbreeding", "pedigree_inbr_nan", {{"p.ped", "4 1 0 nan", "4 1 0 0\n4 1 0 0.25"}}, "",
       ped("4 1 0 0", "column 4 (inbreeding coefficient): 0.25 here, 0 before")},
      "run", {"--like1"});
  add({"+GGRP, other shares", "manual_gengroups",
       {{"groups.ped", " 164   47   96   500   500     0", " 164   47   96   500   500     0\n 164   47   96   500   250   250"}},
       "", ped("164 47 96 500 500 0", "column 5 (genetic-group share 2): 250 here, 500 before\n  ... column 6 "
                                         "(genetic-group share 3): 250 here, 0 before")},
      "groups", {"--like1"});
  add({"SIRE, the same line twice", "manual_sire", {{"bulls.ped", " 31   5   8", " 31   5   8\n 31   5   8"}}, "",
       "Single log L evaluation", 0},
      "daughters", {"--like1"});

  // a rank of 0 fits an effect without equations; the others had no place
  add({"rank 0", kPc3, pc3("VARIANCE group 3 2", "VARIANCE group 3 0"), "",
       "line #L: rank of \"group\" 0 is outside 1 to 3\n  ... the rank is from 1 (one principal component) to the "
       "order of the matrix, 3 (full rank)"},
      "run", {"--like1", "", "--solvit"});
  add({"rank 0 of a pair", "solvit_ampair_pc", pc3("VARIANCE animal+dam 4 3", "VARIANCE animal+dam 4 0"), "",
       "line #L: rank of \"animal+dam\" 0 is outside 1 to 4"},
      "run", {"--like1"});
  add({"rank 0, RR PC", "aireml_rr_pc_full_rank", pc3("VARIANCE animal 2 2", "VARIANCE animal 2 0"), "",
       "line #L: rank of \"animal\" 0 is outside 1 to 2"},
      "run", {"--like1"});
  add({"rank 4 of 3", kPc3, pc3("VARIANCE group 3 2", "VARIANCE group 3 4"), "",
       "line #L: Reduced rank fit too large: rank of \"group\" 4 is outside 1 to 3"},
      "run", {"--like1"});

  // no residual variance of any class starts at 0 or below (nan is no
  // number, read as a value)
  const std::string class2 = "line #L: starting value of residual variance 1 of class 2 must be positive - found ";
  add({"HET class 2 at 0", kRR, {{"weighings.par", "  240 300  15", "  240 300  0"}}, "", class2 + "0"}, "weighings",
      {"--like1", "", "--blup"});
  add({"HET class 2 at -1", kRR, {{"weighings.par", "  240 300  15", "  240 300  -1"}}, "", class2 + "-1"},
      "weighings", {"--like1"});
  add({"HET class 2 at nan", kRR, {{"weighings.par", "  240 300  15", "  240 300  nan"}}, "",
       "found \"nan\" where value 2 should stand"},
      "weighings", {"--like1"});
  add({"HET class 1 at 0", kRR, {{"weighings.par", "   60 180  15", "   60 180  0"}}, "",
       "line #L: starting value of residual variance 1 of class 1 must be positive - found 0"},
      "weighings", {"--like1"});
  add({"IND class 2 at 0", "manual_rr_ind", {{"weighings.par", "IND 2\n  15\n  15", "IND 2\n  15\n  0"}}, "",
       "starting value of residual variance 1 of class 2 must be positive - found 0\n Current line : \"0\""},
      "weighings", {"--like1"});
  add({"HOM of two traits, variance 2 at 0", "manual_mrr",
       {{"measures.par", "VARIANCE residual 2 HOM\n  15  2\n      5", "VARIANCE residual 2 HOM\n  15  2\n      0"}}, "",
       "starting value of residual variance 2 must be positive - found 0"},
      "measures", {"--like1"});
  check_rows(rows);
}

}  // namespace unplaced_input

// Counts, sizes and orders of the parameter file at the ends of 32-bit
// integers: each stops the run with exit 1 at its line, naming the value
// and the limit, before anything is sized by it; a maximum of levels that
// the data never reach costs nothing, and the run gives the answer of the
// manual.  The program runs in 4 GB of address space, so that a table
// sized by such a value fails the test at once instead of taking the
// machine's memory.  Under AddressSanitizer, which reserves far more
// address space than that at start, the same 4 GB bound the resident
// memory and the largest single allocation through its options instead;
// either way going over them ends the run with a sanitizer report.
// Fixtures: the worked models 9.10 (genetic groups, shares in the
// pedigree) and 9.11 (social effects) of docs/manual.md, and the genetic
// groups of case gengroups_codes_sum with its record 9 mended (shares
// from a codes file).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <utility>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

// A namespace of its own: the unity build compiles the e2e tests as one file.
namespace hostile_sizes {

namespace fs = std::filesystem;
using zl::testing_files::slurp;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

// The ends of 32-bit integers, half of them, and a count written for "plenty".
const char* const kValues[] = {"2147483647", "2147483648", "1073741824", "99999999"};

struct Fixture {
  const char* dir;   // case folder with the input files
  const char* par;   // its parameter file
  const char* args;  // run options and parameter file
};
const Fixture kSocial{"manual_social", "pigs.par", "--batch pigs"};
const Fixture kPedGroups{"manual_gengroups", "groups.par", "--batch groups"};
const Fixture kCodeGroups{"gengroups_codes_sum", "run.par", "--blup --batch run"};

// One field of a parameter file and what its limit values do: each edit
// replaces a text of the file, "#" standing for the value; the stop names
// the line of the first edit, and "#" in the message stands for the value.
// A field whose limit is the largest code (a maximum of levels) runs to
// the end for every value but 2147483648.
struct Field {
  const char* name;
  const Fixture* fx;
  std::vector<std::pair<std::string, std::string>> edits;
  std::string message;
  bool runs_below_the_code_limit = false;
};

std::string with_value(std::string s, const std::string& v) {
  for (auto p = s.find('#'); p != std::string::npos; p = s.find('#', p + v.size())) s.replace(p, 1, v);
  return s;
}

// Physical line number (from 1) of the first line of text holding s.
int line_of(const std::string& text, const std::string& s) {
  auto at = text.find(s);
  if (at == std::string::npos) return 0;
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
}

// A folder with the fixture's input files and its parameter file edited.
// The line of the first edit, 0 when an edit finds no text to replace.
int prepare(const fs::path& w, const Field& f, const std::string& v) {
  fs::remove_all(w);
  fs::create_directories(w);
  const fs::path src = fs::path(ZELMOR_CASES_DIR) / f.fx->dir;
  for (auto& e : fs::directory_iterator(src))
    if (e.path().filename() != "case.txt") fs::copy(e.path(), w / e.path().filename());
  if (f.fx == &kCodeGroups) {
    // the case's record 9 has shares that add up to 999 of the scale 1000
    std::string codes = slurp((w / "animal.codes").string());
    auto at = codes.find("9 9 500 0 499");
    if (at == std::string::npos) return 0;
    codes.replace(at, 13, "9 9 500 0 500");
    std::ofstream(w / "animal.codes", std::ios::trunc) << codes;
  }
  std::string par = slurp((w / f.fx->par).string());
  int line = 0;
  for (const auto& [from, to] : f.edits) {
    auto at = par.find(from);
    if (at == std::string::npos) return 0;
    const std::string put = with_value(to, v);
    par.replace(at, from.size(), put);
    if (line == 0) line = line_of(par, put);
  }
  std::ofstream(w / f.fx->par, std::ios::trunc) << par;
  return line;
}

// Runs the program in w within 4 GB; its exit status (-1 for a signal),
// the screen in out.
int run_within_4gb(const fs::path& w, const char* args, std::string& out) {
  std::string limit = "ulimit -v 4194304 && ";
  if (kAsan) {
    const char* given = std::getenv("ASAN_OPTIONS");
    limit = "ASAN_OPTIONS='" + std::string(given ? given : "") + (given && *given ? ":" : "") +
            "hard_rss_limit_mb=4096:max_allocation_size_mb=4096' ";
  }
  const std::string cmd =
      "cd '" + w.string() + "' && " + limit + "'" + ZELMOR_EXE + "' " + args + " > stdout.txt 2>&1 < /dev/null";
  const int rc = std::system(cmd.c_str());
  out = slurp((w / "stdout.txt").string());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The first number of the first line of a file.
double first_number(const fs::path& p) {
  std::istringstream in(slurp(p.string()));
  double x = 0.0;
  in >> x;
  return x;
}

TEST(HostileSizes, LimitValuesStopAtTheirLineOrCostNothing) {
  const std::vector<Field> fields = {
      // item 1 and 4: genetic groups whose shares come from a codes file
      {"GENGROUPS, codes file", &kCodeGroups, {{"GENGROUPS ggrp 3", "GENGROUPS ggrp #"}},
       "no. of genetic groups # is outside 1 to 524288"},
      // genetic groups whose shares stand in the pedigree file
      {"+GGRP and GENGROUPS", &kPedGroups, {{"groups.ped +GGRP 3", "groups.ped +GGRP #"}, {"GENGROUPS ggrp 3", "GENGROUPS ggrp #"}},
       "no. of genetic groups (+GGRP) # is outside 1 to 524288"},
      // item 2: the largest social group
      {"SOCIAL", &kSocial, {{"SOCIAL soc pen 4", "SOCIAL soc pen #"}},
       "largest size of a social group # is outside 1 to 550000"},
      // item 3: orders of fit
      {"RAN order of fit", &kSocial, {{"RAN soc(1,LEG)", "RAN soc(#,LEG)"}}, "order of fit # is outside 1 to 9999"},
      {"COV order of fit", &kSocial, {{"COV age(1)", "COV age(#)"}}, "order of fit # is outside -9999 to 9999"},
      {"VARIANCE order", &kSocial, {{"VARIANCE soc 1", "VARIANCE soc #"}},
       "Order of covariance matrix invalid or too large for the model: # is outside 1 to 2"},
      // item 4: counts the data can contradict
      {"HET classes", &kSocial, {{"VARIANCE residual 1 HOM", "VARIANCE residual 1 HET #"}},
       "no. of classes of ME variances # is outside 1 to 9999"},
      {"levels of a group column", &kSocial, {{"  pen 40", "  pen #"}},
       "maximum no. of levels of column \"pen\" # is outside 0 to 2147483647", true},
      {"levels of a control variable", &kSocial, {{"  age 2", "  age #"}},
       "maximum no. of levels of column \"age\" # is outside 0 to 2147483647", true},
  };
  for (const Field& f : fields)
    for (const std::string v : kValues) {
      SCOPED_TRACE(std::string(f.name) + " = " + v);
      const fs::path w = fs::current_path() / "run";
      const int line = prepare(w, f, v);
      ASSERT_GT(line, 0) << "the fixture lacks the text to edit";
      std::string out;
      const int status = run_within_4gb(w, f.fx->args, out);
      for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "internal error"})
        EXPECT_EQ(out.find(report), std::string::npos) << out;
      if (f.runs_below_the_code_limit && v != "2147483648") {
        // the code tables come from the data: the manual's log L
        EXPECT_EQ(status, 0) << out;
        EXPECT_NEAR(first_number(w / "BestPoint"), -378.114666, 0.001);
        continue;
      }
      EXPECT_EQ(status, 1) << out;
      const std::string want = "line " + std::to_string(line) + ": " + with_value(f.message, v);
      EXPECT_NE(out.find(want), std::string::npos) << "lacks: " << want << "\n" << out;
    }
}

}  // namespace hostile_sizes

// The check of user-supplied general inverse files and their codes.
#include "pedigree/geninverse.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>
#include <tuple>

#include "gin_held.h"
#include "pedigree/ginheld.h"
#include "pedstage_fixture.h"
#include "state/geneticgroups.h"
#include "state/geninverse_record.h"
#include "state/levels.h"
#include "state/pedigreelist.h"
#include "state/singlestep_record.h"

namespace {

using namespace zl;
using namespace pedstage;
namespace fs = std::filesystem;

const char* const kGin = "0.0\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n3 4 0.5\n";

class GenInverse : public PedStage {
 protected:
  void SetUp() override {
    PedStage::SetUp();
    for (const char* f : {"animal.gin", "animal.codes", "ginverse_animal.bin"}) fs::remove(f);
    set_model({"GIN"}, {"animal"});
    options.pedigrees = false;
    geninverse.nnginv.alloc("nnginv", 1, 1, 0);
    geninverse.detginv.alloc("detginv", 1, 1, 0.0);
    levels.rn_maxlev = 100;
    levels.rn_nlev.alloc("rn_nlev", 1, 1, 1, 1, 4);
    levels.rn_codes.alloc("rn_codes", 1, 1, 1, 1);
  }
  static Outcome check(const std::string& gin, const std::string& codes = "") {
    write_file("animal.gin", gin);
    if (!codes.empty()) write_file("animal.codes", codes);
    return stage([] { check_ginverse(1); });
  }
  static std::vector<int> codes() {
    std::vector<int> v;
    auto& c = levels.rn_codes(1, 1);
    for (std::int64_t l = c.lo(); l <= c.hi(); ++l) v.push_back(c(l));
    return v;
  }
};

// The elements a check holds serve a later check of the same text, with
// the same screen lines, and never one of another text: not even of the
// same size with the same time of last change (an edit in place whose time
// was put back, or one in the same tick of the clock), which is read again
// with the screen line of a cache built anew.
TEST_F(GenInverse, HeldElementsServeOnlyTheirOwnText) {
  write_file("animal.gin", kGin);
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  fs::last_write_time("animal.gin", t0);
  Outcome first = stage([] { check_ginverse(1); });
  ASSERT_FALSE(first.stopped) << first.screen;
  ASSERT_TRUE(fs::exists("ginverse_animal.bin"));
  Outcome again = stage([] { check_ginverse(1); });
  ASSERT_FALSE(again.stopped) << again.screen;
  EXPECT_EQ(again.screen, first.screen);
  EXPECT_EQ(geninverse.nnginv(1), 5);

  // as long, with the time of the first: read again, each time
  const std::string other = "0.5\n1 1 2\n2 2 2\n3 3 2\n4 4 2\n2 4 0.5\n";
  ASSERT_EQ(other.size(), std::string(kGin).size());
  for (int k = 0; k < 4; ++k) {
    write_file("animal.gin", k % 2 == 0 ? other : std::string(kGin));
    fs::last_write_time("animal.gin", t0);
    Outcome r = stage([] { check_ginverse(1); });
    ASSERT_FALSE(r.stopped) << r.screen;
    EXPECT_TRUE(r.shows(" File \"ginverse_animal.bin\" belongs to another model - built anew")) << r.screen;
    EXPECT_DOUBLE_EQ(geninverse.detginv(1), k % 2 == 0 ? 0.5 : 0.0);
  }
  // a touched text of the same bytes is the same text
  fs::last_write_time("animal.gin", fs::file_time_type::clock::now());
  Outcome touched = stage([] { check_ginverse(1); });
  ASSERT_FALSE(touched.stopped) << touched.screen;
  EXPECT_FALSE(touched.shows("built anew")) << touched.screen;
  EXPECT_EQ(touched.screen, first.screen);
}

// The held file is served only for the very bytes it was read from: every
// same-size edit of a text is judged another model's text, wherever it
// falls and however the changes lie: one digit; two digits 32 k bytes
// apart (a checksum by 64-bit words in four lanes let such a pair cancel:
// lines 11 and 263 of this case, both -0.3 made -0.5, kept its value); one
// bit flipped.  A held file that is not served is never read in place of
// the text (HeldElementsServeOnlyTheirOwnText: the check parses the text).
TEST_F(GenInverse, EverySameSizeEditMakesTheHeldFileStale) {
  // set up: the case's inverse and its held file
  const std::string text = slurp(std::string(ZELMOR_CASES_DIR) + "/design_gin/animal.gin");
  ASSERT_GT(text.size(), 3000u);
  testing_gin::write_held(1, text);
  const std::string held = held_gin_name(1);
  double det = 0.0;
  ASSERT_EQ(take_held_gin(held, gin_text_sum("animal.gin"), det), io::CacheState::Ok);

  // the edits: the pair above, then random ones of each kind
  std::vector<std::string> edits;
  {
    std::string t = text;
    const auto a = t.find("\n1 6 -0.3\n"), b = t.find("\n85 90 -0.3\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    t[a + 8] = '5';
    t[b + 10] = '5';
    edits.push_back(t);
  }
  std::mt19937 rng(20261215);
  std::vector<std::size_t> digits;
  for (std::size_t p = 0; p < text.size(); ++p)
    if (std::isdigit(static_cast<unsigned char>(text[p]))) digits.push_back(p);
  auto any = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto other_digit = [&](char c) { return static_cast<char>('0' + (c - '0' + 1 + static_cast<int>(any(9))) % 10); };
  while (edits.size() < 121) {
    std::string t = text;
    const std::size_t p = digits[any(digits.size())];
    t[p] = other_digit(t[p]);
    edits.push_back(t);
  }
  while (edits.size() < 241) {
    std::string t = text;
    const std::size_t p = digits[any(digits.size())];
    if (p + 32 >= text.size()) continue;
    const std::size_t q = p + 32 * (1 + any((text.size() - 1 - p) / 32));
    if (!std::isdigit(static_cast<unsigned char>(text[q]))) continue;
    t[p] = other_digit(t[p]);
    t[q] = other_digit(t[q]);
    edits.push_back(t);
  }
  while (edits.size() < 361) {
    std::string t = text;
    const std::size_t p = any(text.size());
    t[p] = static_cast<char>(t[p] ^ (1 << any(8)));
    edits.push_back(t);
  }

  // compute: each edited text against the held file of the first
  for (std::size_t e = 0; e < edits.size(); ++e) {
    ASSERT_EQ(edits[e].size(), text.size());
    write_file("animal.gin", edits[e]);
    EXPECT_EQ(take_held_gin(held, gin_text_sum("animal.gin"), det), io::CacheState::Foreign) << "edit " << e;
  }
  write_file("animal.gin", text);
  EXPECT_EQ(take_held_gin(held, gin_text_sum("animal.gin"), det), io::CacheState::Ok);
}

// A held file of the earlier layout (the text named by a 64-bit checksum)
// is another model's, whatever its number: even the first half of the
// present digest is not taken for it.
TEST_F(GenInverse, HeldFileOfTheEarlierLayoutIsStale) {
  write_file("animal.gin", kGin);
  const io::Digest sum = gin_text_sum("animal.gin");
  io::BinWriter w;
  ASSERT_TRUE(w.open(held_gin_name(1)));
  w.r8(0.0);
  io::put_identity(w, kCacheGinHeld, sum.lo);
  w.end_record();
  const std::int32_t one = 1;
  const double x = 1.0;
  w.i4(1).i4s(&one, 1).i4s(&one, 1).r8s(&x, 1);
  w.end_record();
  w.i4(0);
  w.end_record();
  w.checksum_record();
  ASSERT_TRUE(w.close());
  double det = 0.0;
  EXPECT_EQ(take_held_gin(held_gin_name(1), sum, det), io::CacheState::Foreign);
  Outcome r = stage([] { check_ginverse(1); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" File \"ginverse_animal.bin\" belongs to another model - built anew")) << r.screen;
  EXPECT_EQ(geninverse.nnginv(1), 5);
  EXPECT_EQ(take_held_gin(held_gin_name(1), sum, det), io::CacheState::Ok);
}

// An element given on two lines (which every stage that reads the inverse
// would add up) stops the check naming both lines, the row and the column,
// in whatever order the lines come: grouped by row, by column, or in
// neither order (checked once all are read); no held file is left for a
// later run to take in place of the text.  Elements each given once pass
// in any order.
TEST_F(GenInverse, ElementGivenTwiceStopsNamingBothLines) {
  struct Case {
    std::string gin, shows;
  };
  const std::vector<Case> cases = {
      // by row, the columns of a row in any order
      {"0.0\n1 1 1\n2 2 1\n1 3 0.1\n3 3 1\n2 3 0.2\n1 3 0.1\n4 4 1\n",
       "File \"animal.gin\", lines 4 and 7: the element of row 3 and column 1 is given twice"},
      // by column
      {"0.0\n1 1 1\n1 3 0.1\n2 2 1\n2 4 0.2\n\n2 4 0.2\n3 3 1\n4 4 1\n",
       "File \"animal.gin\", lines 5 and 7: the element of row 4 and column 2 is given twice"},
      // neither: the diagonal last, repeated
      {"0.0\n3 4 0.5\n1 2 0.1\n2 4 0.2\n1 1 1\n4 4 1\n3 3 1\n2 2 1\n4 4 2\n",
       "File \"animal.gin\", lines 6 and 9: the element of row 4 and column 4 is given twice"},
  };
  for (const auto& c : cases) {
    SetUp();
    Outcome r = check(c.gin, "1 1\n2 2\n3 3\n4 4\n");
    EXPECT_TRUE(r.stopped) << c.gin;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.shows(c.shows)) << r.screen;
    EXPECT_TRUE(r.shows("*** Each element of the lower triangle is given once")) << r.screen;
    EXPECT_FALSE(fs::exists("ginverse_animal.bin")) << c.gin;
  }
  for (const char* gin : {"0.0\n4 4 1\n1 1 1\n3 4 0.5\n1 4 0.1\n2 2 1\n3 3 1\n1 3 0.2\n",
                          "0.0\n1 1 1\n1 4 0.1\n1 3 0.2\n2 2 1\n3 4 0.5\n3 3 1\n4 4 1\n"}) {
    SetUp();
    Outcome r = check(gin, "1 1\n2 2\n3 3\n4 4\n");
    EXPECT_FALSE(r.stopped) << gin << r.screen;
    EXPECT_EQ(geninverse.nnginv(1), 7);
  }
}

TEST_F(GenInverse, StatisticsAndCodes) {
  Outcome r = check("-1.5\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n3 4 0.5\n", "1 10\n2 20\n3 30\n4 40\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" File \"animal.gin\"\n"));
  EXPECT_TRUE(r.shows(" No. of records                             =         5\n")) << r.screen;
  // 5 of the 10 elements of the lower triangle
  EXPECT_TRUE(r.shows(" Denseness of matrix                        =      50.0%\n"));
  EXPECT_TRUE(r.shows(" No. of diagonal elements found             =         4\n"));
  EXPECT_TRUE(r.shows("Have read 4  codes from \"animal.codes\""));
  EXPECT_TRUE(r.shows(" Max. number of levels for \"animal\" set     =         4"));
  EXPECT_EQ(geninverse.nnginv(1), 5);
  EXPECT_DOUBLE_EQ(geninverse.detginv(1), -1.5);
  EXPECT_EQ(levels.rn_nlev(1, 1), 4);
  EXPECT_EQ(codes(), (std::vector<int>{10, 20, 30, 40}));
}

TEST_F(GenInverse, ZeroAndTinyElementsAndDenseWarning) {
  // 3 levels: 6 elements of 6, one zero and one close to zero
  Outcome r = check("2.0\n1 1 1\n1 2 0\n2 2 1\n1 3 1e-13\n2 3 0.1\n3 3 1\n", "1 5\n2 6\n3 7\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" No. of zero elements found                 =         1\n")) << r.screen;
  EXPECT_TRUE(r.shows(" No. of elements close to zero              =         1  16.7%\n"));
  EXPECT_FALSE(r.shows("Proportion of zero elements exceeds 25%"));
  // a dense inverse is a note on what the run does with it, not a warning
  // that sends the user to "--dense"
  EXPECT_TRUE(r.shows(" GIN matrix >70% full: its levels form one dense block of the mixed model equations\n"
                      "  ... which the sparse route factorises as dense blocks\n")) << r.screen;
  EXPECT_FALSE(r.shows("--dense"));
  EXPECT_FALSE(r.shows("Warning"));
  SetUp();
  options.s1step = true;
  Outcome s = check("2.0\n1 1 1\n1 2 0\n2 2 1\n1 3 1e-13\n2 3 0.1\n3 3 1\n", "1 5 1\n2 6 2\n3 7 2\n");
  ASSERT_FALSE(s.stopped) << s.screen;
  EXPECT_TRUE(s.shows("  ... which the single-step solution holds dense\n")) << s.screen;
}

// Every form an element line may take in a user's file: blank lines
// between them, tabs, commas, carriage returns, a '+', a D exponent, a
// point without digits on one side, items after the third; each element
// is held with the value its text gives.
TEST_F(GenInverse, EveryFormOfAnElementLineIsHeld) {
  Outcome r = check(" 0.25D1\r\n"
                    "1 1 2.5\r\n"
                    "\r\n"
                    " \t \n"
                    "1\t2\t-.5\n"
                    "2,2,+1.5D0,\n"
                    "+1 , 3 , 1d-3 extra 7\n"
                    "3 3 4.\n"
                    "2 4 -2.5e-1 x\n"
                    "4 4 1E+1",
                    "1 10\n2 20\n3 30\n4 40\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_DOUBLE_EQ(geninverse.detginv(1), 2.5);
  EXPECT_EQ(geninverse.nnginv(1), 7);
  using E = std::tuple<std::int64_t, std::int64_t, double>;
  std::vector<E> held;
  for_each_held_element(1, [&](std::int64_t row, std::int64_t col, double x) {
    held.emplace_back(col, row, x);
    return true;
  });
  EXPECT_EQ(held, (std::vector<E>{{1, 1, 2.5}, {1, 2, -0.5}, {2, 2, 1.5}, {1, 3, 1e-3}, {3, 3, 4.0}, {2, 4, -0.25},
                                  {4, 4, 10.0}}));
}

TEST_F(GenInverse, ElementErrorsStop) {
  struct Case {
    std::string gin;
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases = {
      // the message says what the reader takes: column first, column <= row
      {"0.0\n1 1 1\n2 1 0.3\n",
       {"File \"animal.gin\", line 3: column no. > row no. 2 1",
        "*** Each element line is: column, row, value - with column <= row",
        "the line \"2 1 x\" is given as \"1 2 x\""}},
      // a row or column below 1 and a diagonal not above 0 name the file
      // and the line, its number (blank lines count) and its text
      {"0.0\n1 1 1\n0 2 0.3\n",
       {"File \"animal.gin\", line 3: \"0 2 0.3\"\n Generalized Inverse: Invalid column no. 0\n",
        "*** rows and columns count the levels from 1"}},
      {"0.0\n-1 -1 1\n", {"File \"animal.gin\", line 2: \"-1 -1 1\"\n Generalized Inverse: Invalid row no. -1\n"}},
      {"0.0\n1 1 1\n\n0 0 1.5\n", {"File \"animal.gin\", line 4: \"0 0 1.5\"\n Generalized Inverse: Invalid row no. 0\n"}},
      {"0.0\n1 1 1\n2 2 0\n",
       {"File \"animal.gin\", line 3: \"2 2 0\"\n animal GIN - Non-positive diagonal element? 2 0\n",
        "*** the diagonal elements of an inverse of a covariance structure are positive"}},
      {"\n0.0\n1 1 1\n\n 2\t2  -1.5 \n",
       {"File \"animal.gin\", line 5: \" 2\t2  -1.5\"\n animal GIN - Non-positive diagonal element? 2 -1.5\n"}},
      {"0.0\n1 1 1\n2 x 1\n", {"***** ERROR : Reading file \"animal.gin\"", "Records processed so far : 1"}},
      {"0.0\n1 1 1\n2 2\n", {"***** ERROR : Reading file \"animal.gin\""}},
      // a line of commas is no blank line: it lacks its items
      {"0.0\n1 1 1\n\n , ,\n2 2 1\n",
       {"File \"animal.gin\", record 2 : column, row and a (finite) element expected, line \" , ,\"",
        "Records processed so far : 1"}},
      {"0.0\n1 1 1\n2 2 1.5d\n", {"record 2 : column, row and a (finite) element expected, line \"2 2 1.5d\""}},
      {"0.0\n1 1 1\n2 2 nan\n", {"record 2 : column, row and a (finite) element expected, line \"2 2 nan\""}},
      {"det\n1 1 1\n", {"Error: reading 1st line of \"animal.gin\"", "log determinant of the G-inverse, a single number"}},
      // a file that starts with an element has no log determinant: the
      // element is not taken for one, and the line is named
      {"1 1 11.93\n1 2 -0.5\n2 2 11.93\n",
       {"Error: reading 1st line of \"animal.gin\"", "log determinant of the G-inverse, a single number",
        "... line 1 read : \"1 1 11.93\""}},
      {"\n\n-1.5 2.0\n1 1 1\n", {"Error: reading 1st line of \"animal.gin\"", "... line 3 read : \"-1.5 2.0\""}},
      {"", {"Error: reading 1st line of \"animal.gin\""}},
      // an inverse without elements has no level to fit
      {"0.0\n", {"***** ERROR : no elements found in \"animal.gin\""}},
  };
  for (const auto& c : cases) {
    SetUp();
    Outcome r = check(c.gin, "1 1\n");
    EXPECT_TRUE(r.stopped) << c.gin;
    EXPECT_EQ(r.status, 1);
    for (const auto& s : c.shows) EXPECT_TRUE(r.shows(s)) << c.gin << " lacks " << s << "\n" << r.screen;
  }
  SetUp();
  Outcome m = stage([] { check_ginverse(1); });
  EXPECT_TRUE(m.shows("**** ERROR : cannot locate generalised inverse"));
  EXPECT_TRUE(m.shows("Random effect no. 1 \"animal\""));
  EXPECT_TRUE(m.shows("File with G-inverse expected : \"animal.gin\""));
}

TEST_F(GenInverse, CodesErrorsStop) {
  struct Case {
    std::string codes;
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases = {
      // a level without its line stops at the element line of that row
      {"1 10\n2 20\n\n3 30\n", {"File \"animal.gin\", line 5: \"4 4 1\"\n ***** Error : No. of levels/codes disagree",
                                 "row 4 is beyond the 3 lines of \"animal.codes\"",
                                 "... one line for each level 1 to the largest row of \"animal.gin\""}},
      {"1 10\n2 30\n3 20\n4 40\n", {"codes of \"animal\" must ascend", "level 2 code 30", "level 3 code 20"}},
      {"1 10\n2 20\n2 20\n4 40\n", {"invalid level no. in \"animal.codes\" 2", "level given twice"}},
      {"1 10\n2 20\n5 30\n4 40\n", {"invalid level no. in \"animal.codes\" 5", "must lie between 1 and 4"}},
      {"1 10\n2 20\n3 x\n4 40\n", {"error gin.codes"}},
  };
  for (const auto& c : cases) {
    SetUp();
    Outcome r = check(kGin, c.codes);
    EXPECT_TRUE(r.stopped) << c.codes;
    for (const auto& s : c.shows)
      EXPECT_TRUE(r.shows(s) || r.stoptext == s) << c.codes << " lacks " << s << "\n" << r.screen;
  }
  // a single-step line without its third value says what that value is
  SetUp();
  options.s1step = true;
  Outcome s = check(kGin, "1 10 1\n2 20\n3 30 1\n4 40 2\n");
  EXPECT_TRUE(s.stopped);
  EXPECT_TRUE(s.shows("Codes file \"animal.codes\", record 2 : 3 whole numbers expected: level, code, genotype status "
                      "(1 not genotyped, 2 genotyped); line \"2 20\"")) << s.screen;
}

TEST_F(GenInverse, DefaultCodesWithoutACodesFile) {
  // an "NRM" effect whose pruned pedigree has as many animals lends its codes
  set_model({"NRM", "GIN"}, {"animal", "xanimal"});
  geninverse.nnginv.alloc("nnginv", 1, 2, 0);
  geninverse.detginv.alloc("detginv", 1, 2, 0.0);
  levels.rn_nlev.alloc("rn_nlev", 1, 2, 1, 1, 4);
  levels.rn_codes.alloc("rn_codes", 1, 2, 1, 1);
  auto& P = pedigreelist;
  P.iranno.alloc("iranno", 1, 2, 0);
  P.iranno(1) = 1;
  P.nannew.alloc("nannew", 1, 1, 4);
  P.idwec.alloc("idwec", 1, 4, 1, 1, 0);
  for (int i = 1; i <= 4; ++i) P.idwec(i, 1) = 100 + i;
  write_file("xanimal.gin", kGin);
  Outcome r = stage([] { check_ginverse(2); });
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows("***** No file with additional codes ! \"xanimal.codes\""));
  EXPECT_TRUE(r.shows("No. of levels match those for \"animal\""));
  auto& c = levels.rn_codes(2, 1);
  EXPECT_EQ(c(1), 101);
  EXPECT_EQ(c(4), 104);
  fs::remove("xanimal.gin");

  // without such an effect: running order
  SetUp();
  Outcome s = check(kGin);
  ASSERT_FALSE(s.stopped) << s.screen;
  EXPECT_TRUE(s.shows("Assume \"running order\" of 1 to 4"));
  EXPECT_EQ(codes(), (std::vector<int>{1, 2, 3, 4}));
  // single-step runs and groups from the codes file need the file
  SetUp();
  options.s1step = true;
  Outcome t = check(kGin);
  EXPECT_TRUE(t.stopped);
  EXPECT_TRUE(t.shows("\"Single step\" option selected - \"*.codes\" file not found"));
}

TEST_F(GenInverse, GenotypeStatusAndGroupShares) {
  options.s1step = true;
  geneticgroups.gengroups = true;
  geneticgroups.nggroups = 2;
  geneticgroups.ggscale = 1000.0;
  levels.rn_nlev(1, 1) = 3;  // an animal of the inverse without records
  Outcome r = check(kGin, "1 10 1 1000 0\n2 20 2 0 1000\n3 30 1 500 500\n4 40 2 250 750\n");
  ASSERT_FALSE(r.stopped) << r.screen;
  EXPECT_TRUE(r.shows(" records are predicted through their relationships, as usual in a single-step analysis\n")) << r.screen;
  EXPECT_FALSE(r.shows("*****")) << r.screen;
  EXPECT_EQ(singlestep.itvec(2), 2);
  EXPECT_EQ(singlestep.itvec(3), 1);
  EXPECT_DOUBLE_EQ(geneticgroups.gprops_all(1, 3), 0.5);
  EXPECT_DOUBLE_EQ(geneticgroups.gprops_all(1, 4), 0.25);
  EXPECT_DOUBLE_EQ(geneticgroups.gprops_all(2, 4), 0.75);
}

// A row beyond the levels the effect can have (the DATA block's count for
// a random effect, the lines of the codes file) stops at its line, before
// any table is sized by it: a row of 2^31 - 1 under a DATA count as large
// sized tables of gigabytes for minutes before its stop.  The same line is
// named when a run takes the held elements that a run with a larger count
// passed.  Within the count, more levels than the data hold is a note.
TEST_F(GenInverse, RowBeyondTheLevelsStopsAtItsLine) {
  struct Case {
    std::int64_t maxlev;
    std::string gin, codes;
    std::vector<std::string> shows;
  };
  const std::string four = "1 10\n2 20\n3 30\n4 40\n";
  const std::vector<Case> cases = {
      {3, kGin, four,
       {"File \"animal.gin\", line 5: \"4 4 1\"\n ***** Max. no. of random effects levels is too small\n",
        "Allowed = 3   Need = 4",
        "... the DATA block sets it: give the column of \"animal\" at least 4 levels (\"animal 4\")"}},
      // without a codes file, in any order of the lines
      {100, "0.0\n5 5 1\n1 1 1\n2000000000 2000000000 1\n3 3 1\n", "",
       {"File \"animal.gin\", line 4: \"2000000000 2000000000 1\"", "Allowed = 100   Need = 2000000000"}},
      {2147483647, "0.0\n1 1 1\n2 2 1\n\n2147483647 2147483647 1\n", "1 10\n2 20\n",
       {"File \"animal.gin\", line 5: \"2147483647 2147483647 1\"\n ***** Error : No. of levels/codes disagree",
        "row 2147483647 is beyond the 2 lines of \"animal.codes\""}},
  };
  for (const auto& c : cases) {
    SetUp();
    levels.rn_maxlev = c.maxlev;
    Outcome r = check(c.gin, c.codes);
    EXPECT_TRUE(r.stopped) << c.gin;
    EXPECT_EQ(r.status, 1);
    for (const auto& s : c.shows) EXPECT_TRUE(r.shows(s)) << c.gin << " lacks " << s << "\n" << r.screen;
    EXPECT_FALSE(r.shows("More levels")) << r.screen;
  }

  // the held elements of a run that allowed more levels
  SetUp();
  levels.rn_nlev(1, 1) = 2;
  Outcome first = check("0.0\n1 1 1\n2 2 1\n\n3 3 1\n4 4 1\n3 4 0.5\n", four);
  ASSERT_FALSE(first.stopped) << first.screen;
  EXPECT_TRUE(first.shows("More levels of \"animal\" in its G-inverse than in the data: the levels without\n"
                          " records are predicted through their relationships\n")) << first.screen;
  EXPECT_TRUE(first.shows("No. of levels found in data                =         2"));
  levels.rn_maxlev = 3;
  Outcome again = stage([] { check_ginverse(1); });
  EXPECT_TRUE(again.stopped);
  EXPECT_FALSE(again.shows("built anew")) << again.screen;
  EXPECT_TRUE(again.shows("File \"animal.gin\", line 6: \"4 4 1\"\n ***** Max. no. of random effects levels is too small\n"))
      << again.screen;
  EXPECT_TRUE(again.shows("Allowed = 3   Need = 4")) << again.screen;
}

}  // namespace

// The POOL block of the parameter file, as a --pool run reads it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parfile/poolopts.h"
#include "pool_fixture.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace zl {
namespace {

using testing::PoolTest;
using testing::RunResult;

// Parameter texts are built in memory, written to the scratch directory and read back as a --pool
// run reads them, and then either the records they fill or the messages they stop with are
// checked. Reading leaves its results in the global plpool, penalties, options, model and
// filenames, so the tests call reset_state before a fresh read, and pool_options after it wherever
// the pooling settings must hold. Reads pass false as the second argument of read_pool, which ends
// them before pool_setup and pool_dfs, so no part estimates are needed.
class PoolBlock : public PoolTest {
 protected:
  // The parameter file of one random effect "animal" and nq traits with
  // the given POOL lines (after MINPAR).
  static std::string one_effect(const std::string& pool, int nq = 2) { return minimal(nq, {"animal"}, pool); }
  // The order of the names fixes the effect numbers the checks rely on: animal is random effect 1
  // and litter is 2.
  static std::string two_effects(const std::string& pool) { return minimal(2, {"animal", "litter"}, pool); }
};

// One table drives the test: each case pairs a parameter text with a closure that inspects the
// records after that text has been read without a stop.
TEST_F(PoolBlock, LinesSetTheRecords) {
  struct Case {
    const char* what;
    std::string par;
    // Called only after the read of its own case. The closures capture references to the global
    // records, so they see whatever the latest read left there, not values from when the table was
    // built.
    std::function<void()> check;
  };
  auto& pp = plpool;
  auto& pen = penalties;
  const std::vector<Case> cases = {
      {"PHS alone: 10 sires of 4", one_effect("PSEUPED PHS\nDIRADD animal\n"),
       [&] {
         EXPECT_EQ(pp.pseudoped, "pathalf");
         EXPECT_EQ(pp.lsire, 10);
         EXPECT_EQ(pp.lpro, 4);
         EXPECT_EQ(pp.igen, 1);
         EXPECT_TRUE(pp.pseuped_set);
       }},
      {"HFS alone: 10 x 5 x 4; codes in any case and longer", two_effects("pseupedigree hfs\ndiraddit animal\nMatPE litter\n"),
       [&] {
         EXPECT_EQ(pp.pseudoped, "fullsib");
         EXPECT_EQ(pp.lsire, 10);
         EXPECT_EQ(pp.ldam, 5);
         EXPECT_EQ(pp.lpro, 4);
         // The role codes store the number of the effect they name: DIRADD animal gives igen 1,
         // and MATPE litter gives icsq 2 below.
         EXPECT_EQ(pp.igen, 1);
         EXPECT_EQ(pp.icsq, 2);
       }},
      {"HFS with its numbers, the last one in columns 87-88",
       two_effects("PSEUPED HFS 12 3" + std::string(70, ' ') + "66\nDIRADD animal\nMATPE litter\n"),
       [&] {
         // The text up to the 3 takes 16 columns and 70 blanks follow, so 66 begins in column 87.
         // A reader that cut the line at 80 columns would miss the third number, and HFS with only
         // two numbers is an error.
         EXPECT_EQ(pp.lsire, 12);
         EXPECT_EQ(pp.ldam, 3);
         EXPECT_EQ(pp.lpro, 66);
       }},
      {"USR of 4 members: one family", one_effect("PSEUPED USR 4\n1 0 0 0 1 0 0 1 0 1\n"),
       [&] {
         EXPECT_EQ(pp.pseudoped, "userdef");
         EXPECT_EQ(pp.nfam, 4);
         // No family count follows the size, so it falls back to 1.
         EXPECT_EQ(pp.lsire, 1);
         // Only the upper triangle is given, row by row: 4 members need 4 * 5 / 2 = 10
         // coefficients.
         EXPECT_EQ(pp.nff, 10);
         EXPECT_EQ(pp.kqvec(1), 1);
       }},
      {"USR groups with label lines, over lines with and without +",
       two_effects("PSEUPED USR 3 7\nanimal\n1 .5 .5 +\n1 .25\n1\n.5 label\n1 0 0 1 0 1\n"),
       [&] {
         // The second number after USR is the count of families, the first the size of one.
         EXPECT_EQ(pp.lsire, 7);
         // Each effect takes 3 * 4 / 2 = 6 coefficients, however they are spread over lines. The
         // line ".5 label" comes when the first group is full, so it is passed over as a label
         // although it begins with a number; read as data it would put .5 in front of the second
         // group.
         const std::vector<double> a = {1, .5, .5, 1, .25, 1}, c = {1, 0, 0, 1, 0, 1};
         for (int i = 1; i <= 6; ++i) {
           EXPECT_EQ(pp.pseucov(i, 1), a[static_cast<std::size_t>(i - 1)]) << i;
           EXPECT_EQ(pp.pseucov(i, 2), c[static_cast<std::size_t>(i - 1)]) << i;
           // Column 0 has no group in the text. The values of c can be reused here because the
           // second group happens to be an identity matrix as well.
           EXPECT_EQ(pp.pseucov(i, 0), c[static_cast<std::size_t>(i - 1)]) << i;  // residual: identity
         }
       }},
      {"USR 1 1 1: eigenvalues 2 and 0 pass", one_effect("PSEUPED USR 2\n1 1 1\n"),
       [&] { EXPECT_EQ(pp.pseucov(2, 1), 1.0); }},
      {"F11 30", minimal(2, {"animal", "dam", "litter"}, "PSEUPED F11 30\nDIRADD animal\nmatadd dam\nMATPE litter\n"),
       [&] {
         EXPECT_EQ(pp.pseudoped, "famil11");
         EXPECT_EQ(pp.nfam, 11);
         EXPECT_EQ(pp.lsire, 30);
         EXPECT_TRUE(pp.pseuped_inbuilt);
         // The lower-case line "matadd dam" must still be recognised, and dam is the second effect
         // of the list.
         EXPECT_EQ(pp.imat, 2);
         // The code given to an effect decides its covariance type: MATADD makes dam NRM, while
         // MATPE makes litter IDE.
         EXPECT_EQ(pp.kovcode(2), "NRM");
         EXPECT_EQ(pp.kovcode(3), "IDE");
       }},
      {"F17 alone: one family", two_effects("PSEUPED F17\nDIRADD animal\nMATPE litter\n"),
       [&] {
         EXPECT_EQ(pp.nfam, 17);
         EXPECT_EQ(pp.lsire, 1);
       }},
      {"COVARM with MAKETAR", one_effect("Penalty covariance MAKETAR 0.5\n"),
       [&] {
         // The kind is stored under its full code whatever ending the word has in the file:
         // "covariance" becomes COVARM.
         EXPECT_EQ(pen.penchoice, "COVARM");
         EXPECT_TRUE(pp.make_pentarget);
         EXPECT_TRUE(options.penalize);
         EXPECT_TRUE(pen.no_canon);
         EXPECT_EQ(pen.npenal, 1);
         // Element 0 holds a zero factor ahead of those given, so the factors of the file start at
         // 1 and npenal does not count element 0.
         EXPECT_EQ(pen.ptvec(0), 0.0);
         EXPECT_EQ(pen.ptvec(1), 0.5);
       }},
      {"CORREL without MAKETAR", one_effect("PENALTY CORREL 0.5\n"),
       [&] {
         EXPECT_EQ(pen.penchoice, "CORREL");
         EXPECT_FALSE(pp.make_pentarget);
       }},
      {"CANEIG LOG with three factors on the next line", one_effect("PENALTY CANEIG LOG -3\n0.1 1 10\n"),
       [&] {
         EXPECT_EQ(pen.pen_form, "LOGARITH");
         EXPECT_TRUE(pen.bothlogs);
         EXPECT_EQ(pen.npenal, 3);
         // A negative whole number in the place of the factor announces how many follow: -3 gives
         // npenal 3, the three values are taken from the next line, and ptune keeps the -3.
         EXPECT_EQ(pen.ptune, -3.0);
         EXPECT_EQ(pen.ptvec(0), 0.0);
         EXPECT_EQ(pen.ptvec(1), 0.1);
         EXPECT_EQ(pen.ptvec(3), 10.0);
       }},
      {"a count right after the kind", one_effect("PENALTY COVARM -2\n0.5 5\n"),
       [&] {
         EXPECT_EQ(pen.npenal, 2);
         EXPECT_EQ(pen.ptvec(2), 5.0);
       }},
      {"CANEIG LOGARITH: the form by its first three letters", one_effect("PENALTY CANEIG LOGARITH 2.0\n"),
       [&] {
         EXPECT_EQ(pen.pen_form, "LOGARITH");
         EXPECT_TRUE(pen.bothlogs);
       }},
      {"CANEIG ORG", one_effect("PENALTY CANEIG ORG 2\n"),
       [&] {
         // The file says ORG while the record says ORIGINAL. The long word is no valid input, as
         // its first three letters are ORI; the error cases below check that.
         EXPECT_EQ(pen.pen_form, "ORIGINAL");
         EXPECT_FALSE(pen.bothlogs);
       }},
      {"SMALL 1, DELTAL, SINGLE", one_effect("SMALLEST 1\nDELTAL 0.05\nSINGLE Parts.txt\n"),
       [&] {
         // Exactly 1 is the largest limit accepted; 1.0001 stops the run in the error cases below.
         EXPECT_EQ(pp.part_small, 1.0);
         // The value is kept although it is large enough to draw a warning, which is checked after
         // the loop.
         EXPECT_EQ(pp.part_deltal, 0.05);
         EXPECT_TRUE(pp.part_singlin);
         EXPECT_EQ(filenames.part_sinfile, "Parts.txt");
       }},
      {"MINPAR alone: the defaults, three traits", one_effect("", 3),
       [&] {
         EXPECT_TRUE(options.minpar);
         EXPECT_EQ(pp.part_deltal, 5e-5);
         EXPECT_EQ(pp.part_small, 1e-4);
         EXPECT_EQ(pen.npenal, 0);
         EXPECT_FALSE(pp.pseuped_set);
         // A minimal file names no traits, so names are made up from their numbers.
         EXPECT_EQ(model.trait(1), "trait1");
         EXPECT_EQ(model.trait(3), "trait3");
         EXPECT_EQ(model.kovrnd(1), "IDE");
         EXPECT_EQ(model.kqrun(3, 1), 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_state();
    pool_options();
    RunResult r = read_pool(c.par, false);
    // A stop would leave the records partly filled and the checks meaningless, so this ends the
    // whole test, including the cases still to come.
    ASSERT_FALSE(r.stopped) << r.screen;
    c.check();
  }
  // The DELTAL warning lets the run go on.
  reset_state();
  pool_options();
  // Read once more on its own because the loop looks at the screen only when a run stops.
  RunResult r = read_pool(one_effect("DELTAL 0.05\n"), false);
  EXPECT_TRUE(r.shows("Warning: convergence criterion\"DeltaL\" too large?")) << r.screen;
}

// Every case stops the run and shows its lines in order.
TEST_F(PoolBlock, ErrorsStopWithTheirMessages) {
  struct Case {
    std::string par;
    // Pieces of the screen output, listed in the order in which they must appear.
    std::vector<std::string> lines;
  };
  const std::string pe = "Penalty: tuning factor must be positive";
  // Several cases sit on a limit. USR 46341 fails because 46341 * 46342 = 2147534622 exceeds the
  // largest 32-bit integer, 2147483647, while 46340 * 46341 = 2147441940 still fits. USR 2 with 1
  // 2 1 is the matrix with ones on the diagonal and 2 beside them, whose eigenvalues are 3 and -1.
  // The last case cuts the text just before POOL and puts POO there, so the complaint comes from
  // outside the block and lacks the "found" of the message for an unknown line inside it.
  const std::vector<Case> cases = {
      {one_effect("PENALTY CANEIG LOG -2.5\n"), {pe, "-2.5", "PENALTY CANEIG LOG -2.5"}},
      {one_effect("PENALTY CANEIG LOG 0\n"), {pe}},
      // every factor of a series, as a single one
      {one_effect("PENALTY COVARM -2\n0.5 -3\n"), {pe, "-3", "0.5 -3"}},
      {one_effect("PENALTY COVARM -3\n0.5 5\n"), {"Penalty: failed to read *all* tuning factors"}},
      {one_effect("PENALTY COVARM MAKETAR\n"), {"Penalty: failed to read tuning factor"}},
      {one_effect("PENALTY COV 1\n"), {"PENALTY - Line too short to read penalty form"}},
      {one_effect("PENALTY ABCDEF 1\n"), {"Choice of penalty: invalid option ABCDE"}},
      {one_effect("PENALTY CANEIG XYZ 1\n"), {"Penalty type for can. eigenvalues unknown: \"XYZ\""}},
      // the form is ORG: ORIGINAL begins with ORI
      {one_effect("PENALTY CANEIG ORIGINAL 1\n"), {"Penalty type for can. eigenvalues unknown: \"ORI\""}},
      {minimal(2, {}, "PENALTY CORREL MAKETAR 1\n"), {"Option MAKETAR for model w/out RE fitted is nonsense"}},
      {one_effect("PENALTY CORREL 1\nPENALTY CORREL 2\n"), {"tuning factors given a second time"}},
      {one_effect("SMALL 1.0001\n"), {"Error: limitfor smallest eigenvalue > 1", "SMALL 1.0001"}},
      {one_effect("SMALL x\n"), {"Error: reading limit for smallest eigenvalue"}},
      {one_effect("DELTAL\n"), {"Error: reading convergence criterion \"DeltaL\""}},
      {one_effect("SINGLE\n"), {"Error: reading name of SINGLE input file"}},
      // a name cut to its 30 characters would read another file
      {one_effect("SINGLE part_estimates_of_all_pairs.txt\n"),
       {"file name \"part_estimates_of_all_pairs.txt\" has 31 characters, more than the 30 a file name may have"}},
      {one_effect("DELTAL 0.001\nMINPAR\n"),
       {"\"Minimum\" parameter file option must be given", " as the *first* option in the POOL block"}},
      {one_effect("NOSUCH 1\n"), {"Invalid descriptor found !"}},
      // a word where MAKETAR stands, and one after the factor, have no place
      {one_effect("PENALTY COVARM shrink 2\n"), {"cannot place \"shrink\" after the penalty kind"}},
      {one_effect("PENALTY COVARM 2 4\n"), {"cannot place \"4\" after the tuning factor of the POOL penalty"}},
      {one_effect("PSEUPED USR 2\n1 2 1\n"),
       {"Invalid: Pseudo family covariance matrix  1  \"animal\"", "  -> smallest eigenvalue = -1"}},
      {one_effect("PSEUPED USR 2\n1 x 1\n"),
       {"Error reading coefficients for pseudo family structure", "  Random effect no. = 1", "  Coefficient no.   = 2"}},
      {one_effect("PSEUPED USR 1\n"), {"Error pseudo family size too small"}},
      {one_effect("PSEUPED USR x\n"), {"Error reading pseudo family size"}},
      // a family whose coefficient count is beyond a 32-bit count
      {one_effect("PSEUPED USR 2147483647\n1 0 1\n"),
       {"Error: pseudo family size 2147483647 is too large", "  ... at most 46340 members"}},
      {one_effect("PSEUPED USR 46341\n1 0 1\n"), {"Error: pseudo family size 46341 is too large"}},
      // designs without a family
      {one_effect("PSEUPED USR 2 0\n1 0 1\n"),
       {"No. of pseudo families must be at least 1", ".... number found = 0", "PSEUPED USR 2 0"}},
      {one_effect("PSEUPED F11 0\nDIRADD animal\n"), {"No. of pseudo families must be at least 1", "PSEUPED F11 0"}},
      {two_effects("PSEUPED F7M -2\nDIRADD animal\nMATPE litter\n"), {"No. of pseudo families must be at least 1", "number found = -2"}},
      {one_effect("PSEUPED USR 2\n1 0\n"), {"Error reading coefficients for pseudo family structure", "  Coefficient no.   = 3"}},
      {two_effects("PSEUPED HFS 10 5\nDIRADD animal\nMATPE litter\n"), {"Error reading no. of pseudo sires & dams"}},
      {one_effect("PSEUPED PHS 10\nDIRADD animal\n"), {"Error reading no. of pseudo sires & progeny"}},
      {one_effect("PSEUPED PHS 1 4\nDIRADD animal\n"), {"No. of pseudo sires must be at least 2", ".... number found = 1"}},
      {two_effects("PSEUPED HFS 10 1 4\nDIRADD animal\nMATPE litter\n"), {"No. of pseudo dams must be at least 2"}},
      {one_effect("PSEUPED PHS 10 1\nDIRADD animal\n"), {"No. of pseudo progeny must be at least 2"}},
      {one_effect("PSEUPED ABC\n"),
       {"Invalid option for pseudo pedigree structure: ABC", "PSEUPED ABC", "  ... allowed are: PHS, HFS, USR"}},
      {minimal(2, {}, "PSEUPED PHS\n"), {"PSEUPED option invalid if no RE fitted"}},
      {one_effect("PSEUPED PHS\nMATPE animal\n"),
       {"Invalid option: defining pseudo family structure", "  -> expect: DIRADD", "MATPE animal",
        "fot \"MINPAR\" codes are needed even for PHS & HFS!"}},
      {two_effects("PSEUPED F7M\nDIRADD animal\nMATXX litter\n"), {"  -> expect: DIRADD, MATADD or MATPE"}},
      {one_effect("PSEUPED PHS\nDIRADD\n"), {"POOL - line too short?"}},
      // a code line must name a random effect, each once, each role once
      {one_effect("PSEUPED PHS\nDIRADD Animal\n"), {"POOL - no random effect of the name \"Animal\"", "DIRADD Animal"}},
      {two_effects("PSEUPED F7M\nDIRADD animal\nMATPE animal\n"), {"given a code twice"}},
      {two_effects("PSEUPED F7M\nDIRADD animal\nDIRADD litter\n"), {"POOL - code DIRADD given twice"}},
      {one_effect("PSEUPED PHS\nDIRADD animal\nPSEUPED PHS\nDIRADD animal\n"), {"PSEUPED given a second time"}},
      {one_effect("PSEUPED PHS\nDIRADD animal\n").substr(0, one_effect("").find("POOL")) + "POO\nEND\n",
       {"Invalid descriptor !"}},
  };
  for (const Case& c : cases) {
    // These cases have no title, so the parameter text itself identifies a failure.
    SCOPED_TRACE(c.par);
    reset_state();
    pool_options();
    RunResult r = read_pool(c.par, false);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.status, 1);
    std::size_t at = 0;
    for (const std::string& l : c.lines) {
      // The search resumes where the previous piece began, not behind it. For "-2.5" followed by
      // "PENALTY CANEIG LOG -2.5" the number must therefore be shown by itself before the line is
      // echoed; a hit inside the echo would lie past its start and the echo would not be found.
      at = r.screen.find(l, at);
      EXPECT_NE(at, std::string::npos) << "lacks: " << l << "\n" << r.screen;
      // Searching on from npos finds nothing, so each later piece would be reported as lacking
      // too.
      if (at == std::string::npos) break;
    }
  }
}

// The coefficients of a user-defined family are read before its matrices
// are made: a size the lines cannot fill stops at the first missing value,
// naming the size, with nothing of that size allocated.
TEST_F(PoolBlock, UsrSizeTheLinesDoNotFill) {
  reset_state();
  pool_options();
  // Three coefficients are there and the fourth is sought where the block ends. The count in the
  // message is 3000 * 3001 / 2 = 4501500.
  RunResult r = read_pool(one_effect("PSEUPED USR 3000\n1 0 1\n"), false);
  EXPECT_EQ(r.status, 1);
  for (const char* l : {"Error reading coefficients for pseudo family structure", "  Coefficient no.   = 4",
                        "  ... a family of 3000 members has 4501500 coefficients per effect"})
    EXPECT_TRUE(r.shows(l)) << l << "\n" << r.screen;
  // Shows that the size alone did not cause an allocation: the matrices are made only once the
  // coefficients have been read.
  EXPECT_FALSE(plpool.pseucov.allocated());
}

// A size the machine's memory cannot hold stops before the allocation,
// naming what needs it and both sizes.
TEST_F(PoolBlock, MemoryCheck) {
  // The check is called directly, without a parameter file. The text only names the request in the
  // message; the second argument, in bytes, is what gets compared.
  RunResult r = run([] { check_pool_memory("pseudo family size 40000", 1e15); });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.shows("Error: pseudo family size 40000 is too large for this machine")) << r.screen;
  // 1e15 bytes divided by 1024 cubed is 931322.6. The expected text ends before the memory of the
  // machine, which differs from one to another.
  EXPECT_TRUE(r.shows("  ... it needs 931322.6 GB of memory, the machine has ")) << r.screen;
  // About one megabyte must pass without a stop.
  r = run([] { check_pool_memory("pseudo family size 7", 1e6); });
  EXPECT_FALSE(r.stopped) << r.screen;
}

// Outside a pooling run the block is read up to its END and passed over.
TEST_F(PoolBlock, PassedOverOutsidePooling) {
  reset_state();
  // SetUp has already switched pooling on, so reset_state has to come first; this then selects a
  // run of another kind.
  options.bivarsplits = true;
  // Every line of this block is malformed and would stop a pooling run. The full parameter file
  // replaces the minimal one because MINPAR stands inside the block that is passed over, so the
  // model has to be complete without it.
  RunResult r = read_pool(std::string(testing::kPoolFull) + "POOL\nPSEUPED nonsense 1 2 3\nwhatever\nPENALTY -9\nEND\n", false);
  EXPECT_FALSE(r.stopped) << r.screen;
  EXPECT_FALSE(r.shows("PSEUPED"));
  EXPECT_FALSE(plpool.pseuped_set);
  // The PENALTY line left no trace in the records.
  EXPECT_EQ(penalties.npenal, 0);
}

}  // namespace
}  // namespace zl

// ZEROUT, PSEUDOFIX, SE+ and FIXVAR blocks: information the model lines
// cannot carry.
#include <algorithm>
#include <cmath>
#include <string>

#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "base/zlmroutines.h"
#include "state/fixparameters.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"
#include "state/usrdefcovs.h"

namespace zl::parfile {

namespace {

// kMaxZero and kMaxPseudo size the tables allocated below, so table and limit change together. The
// other three only cap indices into usrdefcovs tables that are not allocated here; check the
// bounds of those tables before raising one.
constexpr int kMaxZero = 499;
constexpr int kMaxPseudo = 399;
constexpr int kMaxSums = 40;
constexpr int kMaxTerms = 33;
constexpr int kMaxRatios = 120;

// Next line of a block that must end with END; err when the file ends.
void block_line(ParReader& r, std::string_view err) {
  if (r.get_pline() != 0) r.rdpar_err(err);
}

[[noreturn]] void too_many(const char* what, int max) {
  zlm_stop_lines({fmt::free(what), fmt::free("maximum allowed is", max)});
}

// The integer of the next item; err when there is none or it is no number.
int next_int(ParReader& r, std::string_view err) {
  // The cursor moves before the test, so a caller must not have stepped onto the integer already.
  // Successive calls read successive items of the line.
  r.next_var();
  if (!r.has_item()) r.rdpar_err(err);
  return r.int_of(r.item(), err);
}

// An error of the current line: the reader's frame with its line number,
// and a line saying what the block takes.
[[noreturn]] void line_error(ParReader& r, const std::string& what, const std::string& hint) {
  zlm_stop_lines({fmt::free("***** ERROR reading parameter file : " + r.at_line(what)), fmt::free(" ... " + hint)});
}

// zero_effect_check: the ZEROUT line's effect must be a fixed effect of
// its trait: a line naming anything else zeroed nothing and the run went
// on with the model without it.
void zero_effect_check(ParReader& r, const std::string& name, int q) {
  // Collects the quoted names passed over during the search, so that a failed search can list the
  // valid ones. A match returns at once and the text is dropped.
  std::string fixed;
  for (int j = 1; j <= numbers.nfix(q); ++j) {
    if (same_name(model.fixed(j, q), name)) return;
    fixed += (j > 1 ? ", \"" : "\"") + std::string(fmt::trim(model.fixed(j, q))) + "\"";
  }
  // The random effects are searched only to word the message: the line stops the run whether or
  // not the name is found here.
  bool random = false;
  for (int i = 1; i <= numbers.nrand(q); ++i) random = random || same_name(model.random(i, q), name);
  const std::string tr = " of trait " + std::to_string(q);
  line_error(r, "ZEROUT names \"" + name + "\", " + (random ? "a random effect" + tr : "no fixed effect" + tr),
             "ZEROUT sets levels of fixed effects to zero; the fixed effects" + tr + ": " +
                 (fixed.empty() ? "none" : fixed));
}

// second_block: the stop for a second block of a kind read once (its
// tables hold every entry of the file): the line of each and what to do.
[[noreturn]] void second_block(ParReader& r, const std::string& block, int first, const std::string& entries) {
  line_error(r, "a second " + block + " block (the first opens at line " + std::to_string(first) + ")",
             "one " + block + " block takes every " + entries + ": move the lines of this one into the first");
}

}  // namespace

// Reads one level per line until END, checks it against the model and appends it to the
// mmequations tables. The MODEL block has to come first because the check looks names up among the
// fixed effects of the trait.
void zerout_block(ParReader& r) {
  // check inputs
  if (!r.model_set) r.rdpar_err("Specify model before additional FE dependencies !");
  // Tested before the allocation check below, so a second block is reported with both line numbers
  // and not as an allocation stop. The stored line number doubles as the "already read" flag, 0
  // meaning no block so far.
  if (r.zerout_at > 0) second_block(r, "ZEROUT", r.zerout_at, "level to set to zero");
  if (mmequations.addzername.allocated()) zlm_stop("alloc iaddzer");
  r.zerout_at = r.record_no();

  // set up
  mmequations.addzername.alloc("addzernm", 1, kMaxZero, "");
  mmequations.iaddzer.alloc("iaddzer", 1, 2, 1, kMaxZero, 0);
  mmequations.zerline.alloc("zerline", 1, kMaxZero, 0);
  r.capital = false;
  r.blockmode = true;
  const char* bad = "\"Zero out\" code or trait no.";

  // compute
  for (;;) {
    block_line(r, "\"Zero out\" block incomplete !");
    if (r.cols(1, 3) == "END") break;
    r.first_item();
    std::string name = cut(r.item(), kNameLen);
    int code = next_int(r, bad);
    // with one trait the trait no. may be left out (part files write 1)
    int q = 1;
    // With one trait, "herd 3" gives code 3 and q stays 1. With two traits the same line is an
    // error and "herd 3 2" is needed.
    r.next_var();
    if (!r.at_end()) {
      q = r.int_of(r.item(), bad);
      r.line_ends("after the trait no. of a level to zero out",
                  "a ZEROUT line holds the effect, the level code and the trait no.");
    } else if (numbers.nq > 1) {
      r.rdpar_err(bad);
    }
    // The range test has to come before zero_effect_check, which uses q as an index into the
    // per-trait counts and names.
    if (q < 1 || q > numbers.nq) r.rdpar_err("\"Zero out\" trait no. outside 1 to no. of traits");
    zero_effect_check(r, name, q);
    // The count goes up before it is compared, so entry 499 still fits and entry 500 stops before
    // anything is written past the tables.
    if (++mmequations.naddzer > kMaxZero) {
      zlm_stop_lines({fmt::free("Too many effects to be zeroed out")});
    }
    int n = mmequations.naddzer;
    mmequations.addzername(n) = name;
    // Row 1 holds the level code and row 2 the trait; the effect name and the line number sit at
    // the same index n in the two parallel tables.
    mmequations.iaddzer(1, n) = code;
    mmequations.iaddzer(2, n) = q;
    mmequations.zerline(n) = r.record_no();
  }

  // write
  if (options.verbose) {
    io::screen(" Additional dependencies among fixed effects");
    for (int n = 1; n <= mmequations.naddzer; ++n)
      io::screen(fmt::I(n, 4) + "  " + fmt::pad(mmequations.addzername(n), kNameLen) +
                 fmt::I(mmequations.iaddzer(1, n), 18) + fmt::I(mmequations.iaddzer(2, n), 4));
  }
}

// Takes an optional factor from the opening line, then one random effect and level code per line
// until END. Unlike ZEROUT, it does not look the names up in the model here.
void pseudofix_block(ParReader& r) {
  // check inputs
  if (r.pseudofix_at > 0) second_block(r, "PSEUDOFIX", r.pseudofix_at, "level treated as fixed, with one factor");
  r.pseudofix_at = r.record_no();

  // set up
  options.pseudofix = true;
  // These values stand when the opening line carries no factor, so they must be set before item 2
  // is looked at.
  randasfix.psfixfact = 0.0;
  randasfix.ggmatrix = false;
  randasfix.ggrand = -1;
  if (randasfix.psfixname.allocated()) zlm_stop("alloc pseudofix");
  randasfix.psfixname.alloc("psfixnam", 1, kMaxPseudo, "");
  randasfix.psfixcode.alloc("psfixcod", 1, kMaxPseudo, 0);
  randasfix.psfixline.alloc("psfixlin", 1, kMaxPseudo, 0);
  randasfix.nnpsfix.alloc("nnpsfix", 1, 7, 0);
  r.item_no(2);
  if (!r.at_end()) {
    const std::string text = r.item();
    // A reference, so the parsed number lands directly in the shared field and the checks below
    // test what was stored. The range test is written as !(x >= 0.0) because every comparison with
    // NaN is false, which makes it catch NaN as well as negatives.
    double& x = randasfix.psfixfact;
    const char* factor_is =
        "the factor is the prior precision of each fixed level, added to its diagonal in the relationship "
        "inverse: 0 (none, as without a factor) or above";
    // nan and inf are no numbers the reader takes: named as the factor
    if (!io::parse_real(text, x)) line_error(r, "PSEUDOFIX factor \"" + text + "\" is no number", factor_is);
    r.line_ends("after the factor of the PSEUDOFIX line");
    // a negative factor would take precision from the fixed levels' prior
    // (one was taken as if no factor were given)
    if (!(x >= 0.0) || !std::isfinite(x))
      line_error(r, "PSEUDOFIX factor " + text + (std::isnan(x) ? " is no number" : x < 0.0 ? " is below 0" : " is not finite"),
                 factor_is);
  }
  r.capital = false;
  r.blockmode = true;

  // compute
  auto& R = randasfix;
  for (;;) {
    block_line(r, "Error reading PSEUDOFIX lines");
    if (r.cols(1, 3) == "END") break;
    r.first_item();
    std::string name = cut(r.item(), kNameLen);
    r.next_var();
    int code = 0;
    if (!r.has_item() || !io::parse_int(r.item(), code)) r.rdpar_err("Error reading pseudo-fix code");
    r.line_ends("after the code of a pseudo-fixed level", "a PSEUDOFIX line holds the random effect and the level code");
    // a level listed twice would be counted twice as a level without prior
    for (int i = 1; i <= R.npsfix; ++i)
      if (R.psfixcode(i) == code && same_name(R.psfixname(i), name))
        line_error(r,
                   "level " + std::to_string(code) + " of \"" + name + "\" treated as fixed twice (PSEUDOFIX lines " +
                       std::to_string(R.psfixline(i)) + " and " + std::to_string(r.record_no()) + ")",
                   "each level takes one PSEUDOFIX line: leave out the second");
    // Runs after the duplicate scan, which must see only completed entries: raising npsfix earlier
    // would make the scan compare the line with an empty slot.
    if (++R.npsfix > kMaxPseudo) {
      zlm_stop_lines({fmt::free(" Max. no. of pseudo-fix codes exceeded !")});
    }
    R.psfixname(R.npsfix) = name;
    R.psfixcode(R.npsfix) = code;
    R.psfixline(R.npsfix) = r.record_no();
    if (options.verbose) io::screen(fmt::free("asfix", R.npsfix, name, code));
  }
  r.capital = true;
}

// Fills two separate lists in usrdefcovs: SUM lines define weighted sums of components, VRA and
// COR lines define ratios and correlations. Neither counter is reset here, so new entries go after
// those already counted and the limits apply to the total.
void seplus_block(ParReader& r) {
  // set up
  auto& u = usrdefcovs;
  r.capital = true;
  r.blockmode = true;

  // compute
  for (;;) {
    block_line(r, "Additional SE block incomplete !");
    // Only the first three columns decide the kind of line; the name is then taken as the second
    // item.
    std::string key = r.cols(1, 3);
    if (key == "END") break;
    if (key != "SUM" && key != "VRA" && key != "COR") r.rdpar_err("Invalid add. SE code found !");
    r.item_no(2);
    std::string name = cut(cut(r.item(), kNameLen), 14);
    if (key == "SUM") {
      if (++u.naddsigs > kMaxSums) too_many("too many additional covariances", kMaxSums);
      int j = u.naddsigs;
      u.addcovname(j) = name;
      int t = 0;
      for (;;) {
        r.next_var();
        if (r.at_end()) break;
        if (++t > kMaxTerms) too_many("too many components in add. cov.", kMaxTerms);
        // "12" is component 12; "12(0.5)" the same with coefficient 0.5
        std::string term = r.item();
        // For "12(0.5)" open is 2 and close is 6, so the component is read from "12" and the
        // coefficient from the 3 characters "0.5". Without a bracket the whole item must be an
        // integer and the coefficient stays 1. An opening bracket with no closing one is an error.
        std::size_t open = term.find('(');
        std::size_t close = open == std::string::npos ? open : term.find(')', open);
        double coef = 1.0;
        int comp = 0;
        bool ok = open == std::string::npos
                      ? io::parse_int(term, comp)
                      : close != std::string::npos && io::parse_int(term.substr(0, open), comp) &&
                            io::parse_real(term.substr(open + 1, close - open - 1), coef);
        if (!ok) r.rdpar_err("Error reading term of SUM line");
        u.icovadd(t, j) = comp;
        u.fcovadd(t, j) = coef;
      }
      // Row 0 keeps the number of terms, and the terms themselves occupy rows 1 to t. It is
      // written last because t is known only once the line is used up.
      u.icovadd(0, j) = t;
    } else {
      if (++u.naddgps > kMaxRatios) too_many("too many additional genetic parameters", kMaxRatios);
      int k = u.naddgps;
      u.addgpname(k) = name;
      // Row 1 is the kind, 1 for a ratio and 2 for a correlation, and the component numbers follow
      // from row 2. "COR rg 2 1 3" is stored as 2, 2, 1, 3; a VRA line fills rows 1 to 3 only.
      u.igpadd(1, k) = key == "VRA" ? 1 : 2;
      for (int i = 2; i <= (key == "VRA" ? 3 : 4); ++i) u.igpadd(i, k) = next_int(r, ParReader::kParseErr);
      r.line_ends(key == "VRA" ? "after the two components of a ratio" : "after the three components of a correlation",
                  "VRA name i j is the ratio of components i and j; COR name i j k the correlation of i with variances j and k");
    }
  }

  // write
  if (options.verbose) {
    io::screen(" Additional covariances & parameters defined");
    for (int j = 1; j <= u.naddsigs; ++j) io::screen(fmt::I(j, 4) + "  " + u.addcovname(j));
    for (int k = 1; k <= u.naddgps; ++k) io::screen(fmt::I(k, 4) + "  " + u.addgpname(k));
  }
}

// Marks whole matrices, or single variances of diagonal ones, as fixed. Column k of the table
// belongs to matrix k, counted from 0; row 0 says how much is fixed and rows 1 up to the order say
// which variances.
void fixvar_block(ParReader& r) {
  // check inputs: names, orders and starting values must be known
  if (numbers.krand < 1 || !r.resid_set) {
    io::screen(fmt::free("Information on variances components to be \"fixed\" needs to"));
    io::screen(fmt::free("be given *after* covariance matrices have been specified !"));
    r.rdpar_err("Move block to bottom of .par file");
  }

  // set up
  auto& fv = fixparameters.fix_ivarno;
  // Allocated on first use, with rows for the largest order of any matrix. A table that already
  // exists is kept and cleared by the fill below.
  if (!fv.allocated()) {
    int rows = 0;
    for (int k = 0; k <= numbers.krand; ++k) rows = std::max(rows, model.kkfit(k));
    fv.alloc("fixivarn", 0, rows, 0, numbers.krand, 0);
  }
  r.capital = false;
  r.blockmode = true;
  const char* incomplete = "Fix parameters block incomplete !";
  // The first line is read ahead of the loop, which tests for END at its top and reads the next
  // line at its bottom. A block holding only END still switches fixvariances on, with nothing
  // marked in the table.
  block_line(r, incomplete);
  options.fixvariances = true;
  r.fixvar_read = true;
  fv.fill(0);

  // compute: one matrix per line
  while (r.cols(1, 3) != "END") {
    r.first_item();
    std::string name = cut(r.item(), kNameLen);
    int k = matrix_no(name);
    // 0 is a valid matrix number, so only a negative result means "not found". The code below
    // indexes by k and relies on the error list ending the run.
    if (k < 0) {
      int n = 0;
      errl_set(++n, fmt::free("Random effect for which covariances are to be fixed not found"));
      errl_set(++n, fmt::free("  ... looking for: \"" + name + "\""));
      for (int j = 0; j <= numbers.krand; ++j)
        errl_set(++n, fmt::free("  ... valid names: \"" + model.krandom(j) + "\"", j));
      errl_set(++n, fmt::free("? typing error in parameter file ?"));
      write_errlines(1, n, true);
    }
    fixparameters.fixedrand(k) = 1;
    io::screen(fmt::free("Fixing covariances for \"" + name + "\""));
    int order = model.kkfit(k);
    r.next_var();
    // The item read here is also the first variance number when it is not ALL, which is why the
    // loop below starts without stepping forward. Only "ALL" and "all" match.
    bool all = r.item() == "ALL" || r.item() == "all";
    if (all) r.line_ends("after ALL", "ALL holds the whole matrix");
    if (model.diagonal(k)) {
      const char* bad = "Error reading no. of variance to be fixed";
      if (all) {
        // -99 in row 0 stands for the whole matrix, in contrast to the plain count stored for a
        // list of numbers.
        fv(0, k) = -99;
        for (int i = 1; i <= order; ++i) fv(i, k) = i;
      } else {
        if (r.at_end()) r.rdpar_err(bad);
        int count = 0;
        for (; !r.at_end(); r.next_var()) {
          int j = r.int_of(r.item(), bad);
          // The limit is the order of this matrix, not the number of rows, which may be larger
          // because the table is sized for the biggest matrix.
          if (j < 1 || j > order) r.rdpar_err("No. of variance to be fixed outside 1 to order of matrix");
          // Stores the position in the list, not a plain flag: "3 1" for a matrix of order 4 gives
          // row 3 the value 1, row 1 the value 2 and row 0 the count 2.
          fv(j, k) = ++count;
          if (options.verbose)
            io::screen(fmt::free("fix variance component", j, "for random effect \"" + model.krandom(k) + "\""));
        }
        fv(0, k) = count;
      }
      std::string line = fmt::free("fix_ivarno", k);
      for (std::int64_t i = fv.lo1(); i <= fv.hi1(); ++i) line += " " + fmt::free_item(fv(i, k));
      io::screen(line);
    } else {
      if (!all) {
        io::screen(fmt::free("can only fix complete non-diagonal covar. matrix"));
        zlm_notyet();
      }
      // Only row 0 is set for a non-diagonal matrix; rows 1 and up stay 0. Code using the table
      // must therefore test row 0 before reading the others.
      fv(0, k) = -99;
      // Compares the upper triangle of the starting values, diagonal included, exactly with 1 and
      // 0. For order 2 these are elements (1,1), (1,2) and (2,2); a diagonal value of 0.999 means
      // the matrix is not taken as identity.
      bool ident = true;
      for (int i = 1; i <= order; ++i)
        for (int j = i; j <= order; ++j)
          ident = ident && model.cov(ihmssf(i, j, order), k) == (i == j ? 1.0 : 0.0);
      if (ident) {
        model.identity(k) = 1;
        io::screen(fmt::free(" ... matrix found to be equal to identity"));
        zlm_caution();
      }
    }
    block_line(r, incomplete);
  }
  r.capital = true;
}

}  // namespace zl::parfile

// The SPECIAL block: one option a line, settings that fit neither the
// model nor the covariance blocks.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "io/userfmt.h"
#include "parfile/blocks.h"
#include "base/zlmroutines.h"
#include "state/denseadjac.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"
#include "state/simulation_record.h"
#include "state/weightedanal.h"

namespace zl::parfile {

namespace {

// The n-th item of the line, its first `len` characters; "" when absent.
std::string nth(ParReader& r, int n, std::size_t len = kNameLen) {
  r.item_no(n);
  return cut(r.item(), len);
}

// The second item names the data column of weights and the third chooses how they are applied. The
// choice is left in two places: weigh_type holds a short code, and options.weighted is switched on
// by the modes given by name, while weights applied beforehand leave it as it was.
void weight_option(ParReader& r) {
  // set up
  auto& w = weightedanal;
  w.useweights = true;
  // Both mode flags are cleared here, so that afterwards one is true only if this line names its
  // mode.
  w.mace = w.sirdam = false;
  w.weightname = nth(r, 2);
  io::screen(fmt::free("read weights from data column:  " + w.weightname));

  // compute: the mode
  r.next_var();
  // A line with only the column name is complete. It returns here, before the mode is examined,
  // since there is no item for the tests below to read.
  if (r.at_end()) {
    w.prescale = true;
    w.weigh_type = "presca";
    io::screen(fmt::free("weights applied prior to analysis"));
    return;
  }
  const char* modes = "the mode of weighing is DESIGN, RESI, MACE or SD-M (none: weights applied before the analysis)";
  // Four characters decide the mode, so DESIGN is recognised as DESI. A shorter word is turned
  // away first because the four columns taken next would run past its end.
  if (r.i2 - r.i1 < 3) r.unplaced(r.item(), "as the mode of weighing", modes);
  std::string mode = upper(r.cols(r.i1, r.i1 + 3));
  if (mode == "DESI") {
    w.weigh_type = "design";
    options.weighted = true;
  } else if (mode == "MACE") {
    io::screen(fmt::free("MACE style weights for each iterate"));
    r.next_var();
    if (!r.has_item()) {
      zlm_stop_lines({fmt::free("MACE style weights: associated RE missing ?")});
    }
    w.macevar = cut(r.item(), kNameLen);
    io::screen(fmt::free("... variance due to " + w.macevar));
    w.mace = true;
    options.weighted = true;
    w.weigh_type = "macewt";
  } else if (mode == "SD-M") {
    io::screen(fmt::free("Sire + Dam model - Scale residuals"));
    io::screen(fmt::free("assume inbreed(sire) is data column:  " + w.weightname));
    const struct {
      std::string* field;
      const char* shown;
      const char* missing;
    } names[] = {{&w.sirevar, "... variance due to sires ", "Error reading name for RE due to sires"},
                 {&w.weightname2, "read inbreed(dam) from data column:  ", "Error reading name for inbreeding(dam)"},
                 {&w.damvar, "... variance due to dams ", "Error reading name for RE due to dams"}};
    // The order of the three entries is the order required on the line. "WEIGHT fsire SD-M sire
    // fdam dam" gives weightname fsire, sirevar sire, weightname2 fdam and damvar dam. Each name
    // is mandatory, and the first one absent stops the run with its own message.
    for (const auto& n : names) {
      r.next_var();
      if (!r.has_item()) {
        zlm_stop_lines({fmt::free(n.missing)});
      }
      *n.field = cut(r.item(), kNameLen);
      io::screen(fmt::free(n.shown + *n.field));
    }
    w.sirdam = true;
    options.weighted = true;
    w.weigh_type = "sirdam";
    if (model.anal_type != 1) {
      io::screen(fmt::free("Sire+dam model; unvariate analysis only"));
      zlm_notyet();
    }
  } else if (mode == "RESI") {
    w.weigh_type = "covres";
    options.weighted = true;
  } else {
    zlm_stop_lines({fmt::free("invalid option for mode of weighing")});
  }
  r.line_ends("after the mode of weighing and its names", modes);
}

// Records for each trait how zero values of the named covariable are treated. It looks the name up
// in model.covar, so the covariables of the model must have been read before this line. The name
// may be absent for a trait that fits fewer covariables than the whole model, but otherwise its
// absence ends the run.
void covzer_option(ParReader& r) {
  // check inputs
  r.item_no(2);
  if (!r.has_item()) r.rdpar_err("Error: reading covariable name for COVZER");
  std::string name = cut(r.item(), kNameLen);
  r.next_var();
  if (!r.has_item()) r.rdpar_err("Error: reading \"option\" for COVZER");
  // Three letters are compared, so a longer word such as IGNORE is taken as IGN, and that short
  // form is what is stored in model.covzer.
  std::string opt = upper(r.cols(r.i1, r.i1 + 2));
  if (opt != "FIT" && opt != "IGN") {
    errl_set(1, fmt::free("COVZER: invalid option - must be FIT or IGN"));
    errl_set(2, fmt::free("        not \"" + opt + "\" "));
    write_errlines(1, 2, true);
  }
  r.line_ends("after the option of COVZER", "COVZER covariable FIT or COVZER covariable IGN");

  // compute: the covariable of each trait
  for (int q = 1; q <= numbers.nq; ++q) {
    int hit = 0;
    // The search ends at the first match, so at most one covariable of a trait receives the
    // option.
    for (int i = 1; i <= numbers.ncov(q) && hit == 0; ++i)
      if (same_name(model.covar(i, q), name)) hit = i;
    if (hit > 0) {
      model.covzer(hit, q) = opt;
      continue;
    }
    int n = 0;
    errl_set(++n, fmt::free("COVZER: covariable name not found"));
    errl_set(++n, fmt::free("        looking for \"" + name + "\""));
    errl_set(++n, fmt::free("        available names for trait", q, " are"));
    // Names are listed five to a message line: with 12 covariables, i takes the values 1, 6 and
    // 11, and the last line holds two names.
    for (int i = 1; i <= numbers.ncov(q); i += 5) {
      std::string line(8, ' ');
      for (int j = i; j <= std::min(numbers.ncov(q), i + 4); ++j) line += fmt::pad(model.covar(j, q), kNameLen) + "  ";
      errl_set(++n, fmt::free(line));
    }
    numbers.mcov = numbers.ncov(q);
    if (!options.equal_model) numbers.mcov = cov_count();
    // A trait that already has as many covariables as the model cannot be lacking one, so the name
    // must be wrong and the run ends. With two base names in the model and one covariable for this
    // trait, 1 >= 2 is false and the run goes on with a warning. Under equal_model both sides are
    // the same number, so a name not found is always fatal.
    if (numbers.ncov(q) >= numbers.mcov) write_errlines(1, n, true);
    write_errlines(1, n, false);
    errl_set(1, fmt::free(" The no. of covariables fitted for this trait is"));
    errl_set(2, fmt::free(" less than the total no. in the model -- this may"));
    errl_set(3, fmt::free(" simply mean that the covariable with 0 values is"));
    errl_set(4, fmt::free(" not fitted for this trait "));
    write_errlines(1, 4, false);
  }
  if (options.verbose) io::screen(fmt::free("Covariable: \"" + name + "\" Treat values of 0 as: " + opt));
}

void rptcov_option(ParReader& r) {
  // check inputs
  auto& rv = residualvars;
  // The code is cut to seven characters, just enough for TSELECT, the longest form compared below,
  // and put in capitals before it is looked up among the valid codes.
  rv.repeat_resids = upper(nth(r, 2, 7));
  if (std::find(rv.rpt_options.begin(), rv.rpt_options.end(), rv.repeat_resids) == rv.rpt_options.end()) {
    std::string valid = "   valid codes: ";
    for (const auto& c : rv.rpt_options) valid += "  \"" + c + "\"";
    errl_set(1, fmt::free("Invalid option for resid. covar.s among repeated records"));
    errl_set(2, fmt::free("   option found: \"" + rv.repeat_resids + "\""));
    errl_set(3, fmt::free(valid));
    write_errlines(1, 3, true);
  }
  // write: the codes say how records of different traits are correlated,
  // which one trait never asks and a random regression answers by the
  // control variable; the line is kept, so say it does nothing
  rv.repeat_set = true;
  if (numbers.nq == 1 || options.randreg) {
    errl_set(1, fmt::free("WARNING: RPTCOV \"" + rv.repeat_resids + "\" has no effect in " +
                          (numbers.nq == 1 ? "an analysis of one trait" : "a random regression")));
    errl_set(2, fmt::free(numbers.nq == 1
                              ? "         (it sets the residual covariances of records of different traits)"
                              : "         (records of different traits share residual covariances on one value of the control variable)"));
    write_errlines(1, 2, false);
  }
  // This code alone needs a second name, the time column. It must be consumed before the check for
  // the end of the line, which would otherwise meet it as left-over text.
  if (rv.repeat_resids == "TSELECT") {
    r.next_var();
    if (!r.has_item()) r.rdpar_err("Error reading time indicator for TSELECT");
    rv.repeat_time = cut(r.item(), kNameLen);
    io::screen(fmt::free("repeat time \"" + rv.repeat_time + "\""));
    options.carry_tvar = true;
  }
  r.line_ends("after the code of RPTCOV", "RPTCOV takes its code (and after TSELECT the time column)");
}

// denserows_refused: the stop for a DENSEROWS name that is no fixed
// effect.  Shows the name as read and the fixed effects of the model that
// the word takes, each once in the order of the model, four to a line;
// ends the run.
[[noreturn]] void denserows_refused(const std::string& name) {
  // set up
  std::vector<std::string> fixed;
  // An effect fitted for several traits appears once per trait in model.fixed. The set detects the
  // repeats, while the vector keeps the order of the model, which a hash set would lose.
  std::unordered_set<std::string> seen;
  for (int q = 1; q <= numbers.nq; ++q)
    for (int i = 1; i <= numbers.nfix(q); ++i) {
      std::string f(fmt::trim(model.fixed(i, q)));
      if (seen.insert(f).second) fixed.push_back(f);
    }
  // write
  int n = 0;
  errl_set(++n, fmt::free("SPECIAL: DENSEROWS"));
  errl_set(++n, fmt::free("No match found for name of \"dense\" effect"));
  errl_set(++n, fmt::free("   DENSEROWS \"" + std::string(fmt::trim(name)) + "\": not a fixed effect of the model"));
  if (fixed.empty()) {
    errl_set(++n, fmt::free("   DENSEROWS takes a fixed effect (FIX), and the model has none"));
  } else {
    errl_set(++n, fmt::free("   DENSEROWS takes one fixed effect (FIX):"));
    // The bound on n caps the message at 120 lines. Four are used by then, leaving room for 116
    // lines of four names; with nine effects the loop writes three lines.
    for (std::size_t k = 0; k < fixed.size() && n < 120; k += 4) {
      std::string line = "     ";
      for (std::size_t j = k; j < std::min(fixed.size(), k + 4); ++j) line += " \"" + fixed[j] + "\"";
      errl_set(++n, fmt::free(line));
    }
  }
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

void denserows_option(ParReader& r) {
  // set up: the name is the next 20 columns, whatever they hold
  r.item_no(2);
  // The flag is set before the name is verified, which does no harm because a name without a match
  // ends the run.
  denseadjac.dense_adjacency = true;
  denseadjac.dense_name = r.has_item() ? cut(r.cols(r.i1, kLineLen), kNameLen) : std::string();
  const std::string& name = denseadjac.dense_name;
  // compute
  bool found = false;
  // Testing found in both loop conditions leaves the search at the first match in whichever trait
  // it occurs. The model must have been read by now, or there is nothing to match.
  for (int q = 1; q <= numbers.nq && !found; ++q)
    for (int i = 1; i <= numbers.nfix(q) && !found; ++i) found = same_name(model.fixed(i, q), name);
  for (int q = 1; q <= numbers.nq && !found; ++q)
    for (int i = 1; i <= numbers.ncov(q) && !found; ++i) found = same_name(model.covar(i, q), name);
  if (!found) denserows_refused(name);
  io::screen(fmt::free("Set up rows/columns for \"" + name + "\" as dense"));
}

// The layout is parsed here, once: a text the writer of simulated records
// could not render is rejected now, and no text of the file ever becomes
// a format.
void simulfmt_option(ParReader& r) {
  r.item_no(2);
  // The rest of the line is taken, not one item, so that a format containing blanks stays whole,
  // up to 80 characters.
  simulation.simfmt = r.has_item() ? cut(r.cols(r.i1, kLineLen), 80) : std::string();
  std::string why;
  // A successful parse leaves the layout in simulation.simfmt_layout; a failed one gives its
  // reason in why, which is shown with the offending line. The option is switched on only after
  // success.
  if (!io::parse_user_format(simulation.simfmt, simulation.simfmt_layout, why)) {
    zlm_stop_lines({fmt::free("Error when reading output FORMAT for simulated data"),
                    fmt::free("\"" + std::string(fmt::trim(r.pline)) + "\""),
                    fmt::free("... " + why)});
  }
  io::screen(fmt::free("Read output format for simulated data " + simulation.simfmt));
  options.simulform = true;
}

// SAMPLEAI alone switches singlemat off. With a random effect named it is switched on, and the
// settings may follow in any order, as in "SAMPLEAI animal TRUNC APPEND".
void sampleai_option(ParReader& r) {
  r.item_no(2);
  if (r.at_end()) {
    options.singlemat = false;
    return;
  }
  simulation.rr_aimat = cut(r.item(), kNameLen);
  options.singlemat = true;
  for (r.next_var(); !r.at_end(); r.next_var()) {
    std::string w = upper(r.cols(r.i1, r.i1 + 4));
    if (w == "TRUNC") {
      simulation.truncate = true;
    } else if (w == "APPEN") {
      simulation.appendd = true;
    } else if (w == "COVAR") {
      // Unlike the other two settings, this word turns an option off.
      options.samplechols = false;
    } else {
      // a mistyped word would sample otherwise than the file asks
      r.unplaced(r.item(), "as a setting of SAMPLEAI", "SAMPLEAI takes the random effect and TRUNC, APPEND, COVAR");
    }
  }
}

}  // namespace

// Counts the distinct covariables over all traits, taking those that differ only in what follows
// the bracket as one. Each call also prints the list of names. covzer_option uses the count to
// judge whether a trait fits fewer covariables than the model.
int cov_count() {
  // compute: base names (before "(") of all covariables, in order of first appearance
  std::vector<std::string> names;
  for (int q = 1; q <= numbers.nq; ++q)
    for (int i = 1; i <= numbers.ncov(q); ++i) {
      const std::string& c = model.covar(i, q);
      int p = findsym(c, kNameLen, '(');
      // The position p counts from 1, so p - 1 is the length of the text before the bracket: for
      // "age(2)" p is 4 and the base is "age".
      std::string base = p > 0 ? std::string(fmt::strip(c.substr(0, static_cast<std::size_t>(p - 1)))) : std::string();
      if (std::find(names.begin(), names.end(), base) == names.end()) names.push_back(base);
    }
  // write
  std::string line;
  for (const auto& n : names) line += " " + n;
  io::screen(line);
  return static_cast<int>(names.size());
}

// Reads lines up to END and hands each to the handler of its first word. Handlers work on the line
// currently held by the reader and check names against the model as read so far, so this block
// belongs after the MODEL block.
void special_block(ParReader& r) {
  // set up
  struct Option {
    const char* key;
    void (*handler)(ParReader&);
  };
  static const Option table[] = {
      {"WEIGHT", weight_option},
      {"COVZER", covzer_option},
      {"RPTCOV", rptcov_option},
      {"RRCRPT0",
       [](ParReader& r) {
         r.line_ends("after RRCRPT0", "RRCRPT0 stands alone");
         residualvars.repeat_rr0 = true;
         io::screen(fmt::free("Allow for repeated values of RRC variable &"));
         io::screen(fmt::free("set pertaining covariances to zero! "));
       }},
      {"QTLEFF", qtleff_option},
      {"GGROUP", ggroup_option},
      {"REPEAT",
       [](ParReader& r) {
         r.line_ends("after REPEAT", "REPEAT stands alone");
         options.repeatedtrue = true;
       }},
      {"CLONES",
       [](ParReader& r) {
         r.line_ends("after CLONES", "CLONES stands alone");
         options.clones = true;
       }},
      {"PENAL", tuning_factors},
      {"SOCIAL", social_option},
      {"DENSEROWS", denserows_option},
      {"SIMULFMT", simulfmt_option},
      {"SAMPLEAI", sampleai_option},
      {"GENGROUPS", gengroups_option},
  };
  // Lines are read here without the capital setting, so handlers convert the words they compare
  // themselves. read_parfile resets both flags before its next top-level line, so they need no
  // restoring here.
  r.capital = false;
  r.blockmode = true;
  const char* incomplete = "Specials block not complete ?";
  if (r.get_pline() != 0) r.rdpar_err(incomplete);

  // compute: one option a line
  while (r.cols(1, 3) != "END") {
    r.first_item();
    std::string word = upper(cut(r.item(), kNameLen));
    const Option* hit = nullptr;
    // The word needs only to begin with a key, so PENALTY finds PENAL. No key is the beginning of
    // another, so the order of the table does not affect the result; a new key should keep to
    // that.
    for (const auto& o : table)
      if (word.rfind(o.key, 0) == 0) {
        hit = &o;
        break;
      }
    if (hit) {
      hit->handler(r);
    } else {
      // A mistyped option would otherwise change the analysis unnoticed.
      errl_set(1, fmt::free("WARNING: SPECIAL option not recognised - line ignored :"));
      errl_set(2, fmt::free("\"" + std::string(fmt::trim(r.pline)) + "\""));
      write_errlines(1, 2, false);
    }
    // The loop fetches the following line itself, so a handler must finish on the last line it
    // uses or the next option would be skipped. A file that ends before END is an error, not a
    // silent close of the block.
    if (r.get_pline() != 0) r.rdpar_err(incomplete);
  }
}

}  // namespace zl::parfile

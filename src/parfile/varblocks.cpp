// VARIANCE blocks: one covariance matrix each (the residual, a random
// effect, or a pair of correlated random effects), with starting values.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "base/zlmroutines.h"
#include "state/errorlines.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl::parfile {

int matrix_no(std::string_view name) {
  std::string head = upper(name.substr(0, std::min<std::size_t>(3, name.size())));
  if (head == "ERR" || head == "RES") return 0;
  for (int k = 1; k <= numbers.krand; ++k)
    if (same_name(model.krandom(k), name)) return k;
  return -1;
}

namespace {

// The matrix kk as messages name it.
std::string matrix_name(int kk) {
  return kk == 0 ? std::string("the residual matrix") : "\"" + model.krandom(kk) + "\"";
}

// values_taken: what the value list of matrix kk (of order m, n values a
// list) holds, for a block that gives more: a full matrix where the upper
// triangle stands is the common case.
std::string values_taken(int kk, int m, int n) {
  const std::string order = std::to_string(m), count = std::to_string(n);
  if (model.diagonal(kk))
    return "the block holds more values than its diagonal matrix (DIA) of order " + order + ": it takes the " +
           count + " variances";
  if (kk == 0 && options.randreg)
    return "the block holds more values than a class of the residual matrix: each class takes " + count +
           " values, the upper triangle of the matrix of order " + std::to_string(numbers.nq) + " row by row";
  return "the block holds more values than the upper triangle of its matrix: a matrix of order " + order +
         " takes " + count + " values, the upper triangle row by row (each row from its diagonal element on), "
         "not the full matrix";
}

// list_ends: the last of the n values of a list (of matrix kk) was the
// current item; a value after it has no place.
void list_ends(ParReader& r, int n, int kk) {
  if (r.at_end()) return;
  r.unplaced(r.item(), "after the last of the " + std::to_string(n) + " values of " + matrix_name(kk),
             values_taken(kk, r.ifit, n));
}

// written_rounding: the relative rounding of the value x as item writes
// it: half a unit in its last digit over |x| ("24.7468": 0.5e-4 / 24.7468;
// "1.5e-3": 0.5e-4 / 1.5e-3; "20": 0.5 / 20), 0 for x = 0.  The item is one
// parse_real took.
double written_rounding(std::string_view item, double x) {
  if (x == 0.0) return 0.0;
  // set up: the mantissa and the exponent as written
  const std::size_t e = item.find_first_of("eEdD");
  const std::string_view mantissa = item.substr(0, e);
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = item.substr(e + 1);
    if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
    if (!io::parse_int(ex, exponent)) exponent = 0;
  }

  // compute: the digits after the point set the unit of the last one
  const std::size_t point = mantissa.find('.');
  const int decimals = point == std::string_view::npos ? 0 : static_cast<int>(mantissa.size() - point - 1);
  return 0.5 * std::pow(10.0, exponent - decimals) / std::fabs(x);
}

// Reads n values of a list into cov(offset+1 .. offset+n, kk); the current
// item is the first candidate.  r.ij counts the values of the matrix, and
// model.covround(kk) takes the rounding of each as written.  Nothing may
// follow the last value on its line but a comment.
void read_list(ParReader& r, int kk, int n, int ll) {
  for (int v = 1; v <= n; ++v) {
    r.value_item();
    ++r.ij;
    double x = 0.0;
    if (!io::parse_real(r.item(), x))
      readcov_err(r.ij, kk, ll, r.ifit,
                  "       found \"" + r.item() + "\" where value " + std::to_string(r.ij) + " should stand");
    model.cov(r.ij, kk) = x;
    model.covround(kk) = std::max(model.covround(kk), written_rounding(r.item(), x));
    r.next_var();
  }
  list_ends(r, n, kk);
}

// first_values: the first value line of matrix kk, which takes ll values.
// A file that ends there stops the run as a line that holds no value
// does: a matrix of zeros would fail only when the run is far on.
void first_values(ParReader& r, int kk, int ll) {
  if (r.get_pline() != 0)
    readcov_err(1, kk, ll, r.ifit, "       the parameter file ends where its values should stand");
  r.first_item();
}


// A bound of a class in 6 columns, or in full after a blank when it is
// wider: a value cut to asterisks would not say which one is at fault.
std::string bound(int v) {
  const std::string b = std::to_string(v);
  return std::string(b.size() < 6 ? 6 - b.size() : 1, ' ') + b;
}

std::string class_line(int i) {
  return " Class no." + fmt::I(i, 3) + "  Range" + bound(model.me_range(1, i)) + bound(model.me_range(2, i));
}

// Number of classes after HET or IND: an integer of at least 1.
int class_count(ParReader& r, const char* missing) {
  r.next_var();
  if (!r.has_item()) r.rdpar_err(missing);
  return r.count_of(r.item(), "Invalid no. of classes for ME variances", "no. of classes of ME variances", 1,
                    kMaxControlValues,
                    "a class holds values of the control variable, which takes at most " +
                        std::to_string(kMaxControlValues) + " values");
}

// refuse_class_structure: residual classes (HET by ranges of the control
// variable, IND by a file of classes) belong to the measurement-error
// variances of random regressions; any other analysis would read the class
// lines as starting values and fit one residual matrix, so the run stops
// on the VARIANCE line, naming the structure and the analysis, with the
// form that fits variances by class.
[[noreturn]] void refuse_class_structure(ParReader& r) {
  const std::string kind(fmt::trim(model.bnalysis));
  errl_set(1, fmt::free("***** ERROR reading parameter file : residual structure \"" + r.opt +
                        "\" is for random regression analyses (ANALYSIS RR) only"));
  errl_set(2, fmt::free("   ... this is an analysis of type \"" + kind + "\", whose residual matrix is one for all records"));
  errl_set(3, fmt::free("   ... for residual variances by class, fit each class as a trait of its own (manual, section 5.5)"));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

// numeric_item: the item is written as a number: a digit, a sign or a
// point first, or nan or inf (as a number that is no count was written).
bool numeric_item(std::string_view item) {
  if (item.empty()) return false;
  const char c = item.front();
  if (is_digit(c) || c == '-' || c == '+' || c == '.') return true;
  const std::string u = upper(item.substr(0, 3));
  return u == "NAN" || u == "INF";
}

// next_numeric: moves to the next item when it is written as a number;
// otherwise false, and the current item stays current.
bool next_numeric(ParReader& r) {
  const int a = r.i1, b = r.i2;
  r.next_var();
  if (r.has_item() && numeric_item(r.item())) return true;
  r.i1 = a;
  r.i2 = b;
  return false;
}

// option_word: the item is an option of a VARIANCE line as var_option
// reads it (DIA, IDE or NOS as its first letters, "DIAG" too), a word of
// letters alone: "diag.dat" or "./DIA" names a file.
bool option_word(std::string_view item) {
  if (item.size() < 3 || !std::all_of(item.begin(), item.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
    return false;
  const std::string u = upper(item.substr(0, 3));
  return u == "DIA" || u == "IDE" || u == "NOS";
}

// The current item is the whole number n.
bool item_is(const ParReader& r, int n) {
  int v = 0;
  return io::parse_int(r.item(), v) && v == n;
}

// The ANALYSIS line that fits reduced ranks, as a message writes it.
std::string pc_analysis() {
  const std::string code(fmt::trim(model.bnalysis));
  const bool several = model.anal_type == 2 || model.anal_type == 4;
  return "ANALYSIS " + (code == "RR1" ? std::string("RR") : code) + " PC" +
         (several ? " " + std::to_string(numbers.nq) : std::string());
}

// residual_numbers: the numbers after the residual's name: its order and
// its rank, each the number of traits where it is given (the residual
// matrix has that order and is fitted at full rank; part files write both).
void residual_numbers(ParReader& r) {
  const int nq = numbers.nq;
  const std::string n = std::to_string(nq);
  if (!next_numeric(r)) return;
  if (!item_is(r, nq))
    r.unplaced(r.item(), "as the order of the residual matrix",
               "the residual matrix has the order of the number of traits, " + n);
  if (!next_numeric(r)) return;
  if (!item_is(r, nq))
    r.unplaced(r.item(), "as the rank of the residual matrix",
               "the residual matrix is fitted at full rank: a number after its order, where given, is " + n);
  if (next_numeric(r)) r.unplaced(r.item(), "after the order and the rank of the residual matrix");
}

// control_name: the control variable named for the classes of the residual
// (HOM, HET): one of the model's, or the word has no place.
std::string control_name(ParReader& r) {
  const std::string name = cut(r.item(), kNameLen);
  if (!r.model_set) return name;
  std::string names;
  for (int m = 1; m <= numbers.mmeta; ++m) {
    if (same_name(model.rrcontrol(m), name)) return name;
    names += (m > 1 ? ", \"" : "\"") + std::string(fmt::trim(model.rrcontrol(m))) + "\"";
  }
  r.unplaced(r.item(), "as the control variable of the residual classes",
             "the control variables of the model (RRC lines): " + names);
}

void residual_line(ParReader& r) {
  // check inputs: one residual matrix, as each random effect has one; a
  // second block would silently replace the first
  if (r.resid_set) {
    errl_set(1, fmt::free(" Residual covariance matrix given more than once : " + r.rr));
    write_errlines(1, 1, true);
  }

  // set up
  int nq = numbers.nq;
  r.ifit = nq;
  r.kk = 0;
  model.rr_resteps = 1;
  residual_numbers(r);
  if (!options.randreg) {
    model.krfit(0) = nq;
    r.resid_set = true;
    return;
  }

  // compute: structure of the measurement-error variances
  r.next_var();
  if (!r.has_item()) r.rdpar_err("Premature end of line ?");
  r.opt = upper(r.cols(r.i1, r.i1 + 2));
  if (r.opt == "HOM") {
    r.next_var();
    if (!r.at_end()) model.me_control = control_name(r);
  } else if (r.opt == "HET") {
    model.rr_resteps = class_count(r, "No. of classes in step function is missing");
    r.next_var();
    if (!r.at_end()) model.me_control = control_name(r);
    if (model.me_range.allocated()) zlm_stop("all merange");
    model.me_range.alloc("me_range", 1, 2, 1, model.rr_resteps, 0);
  } else if (r.opt == "IND") {
    model.rr_resteps = class_count(r, "No. of different ME variances is missing");
    // an option after the classes is the option, which var_block judges,
    // not the name of the file of classes
    const int a = r.i1, b = r.i2;
    r.next_var();
    if (r.at_end() || option_word(r.item())) {
      r.i1 = a;
      r.i2 = b;
    } else {
      filenames.me_varfile = r.file_name();
      if (options.verbose)
        io::screen(fmt::free("Expect to read codes for ME variances from file \"" + filenames.me_varfile + "\""));
    }
  } else if (r.opt == "FUN") {
    if (nq > 1) r.rdpar_err("Variance function for residuals only for univariate analyses");
    zlm_notyet();
  } else {
    r.rdpar_err("Error variance structure option not recognised");
  }
  model.rr_resvar = r.opt;

  // write: room for every class, keeping what is stored
  int m = model.rr_resteps * nq * (nq + 1) / 2;
  if (r.nqq < m) {
    Arr2<double> old = std::move(model.cov);
    model.cov.alloc("cov", 1, m, old.lo2(), old.hi2(), 0.0);
    for (std::int64_t k = old.lo2(); k <= old.hi2(); ++k)
      for (std::int64_t i = 1; i <= old.hi1(); ++i) model.cov(i, k) = old(i, k);
    r.nqq = m;
  }
  model.krfit(0) = nq;
  r.resid_set = true;
}

// rank_missing: stops the run for the VARIANCE line of a random effect
// (the current line, order r.ifit) that gives no rank after its order in
// an analysis with PC, naming the line, the effect and what stands there.
[[noreturn]] void rank_missing(ParReader& r) {
  const std::string order = std::to_string(r.ifit);
  const std::string found = r.at_end() ? "the line ends" : "\"" + r.item() + "\" stands there";
  errl_set(1, fmt::free("***** ERROR reading parameter file : " +
                        r.at_line("no rank for \"" + r.rr + "\" after its order " + order + ": " + found)));
  errl_set(2, fmt::free(" ... an analysis with PC (" + pc_analysis() +
                        ") gives every random effect its rank after the order, DIA and IDE matrices too"));
  const std::string opt = r.at_end() ? std::string() : upper(r.cols(r.i1, r.i1 + 2));
  const bool option = opt == "DIA" || opt == "IDE" || opt == "NOS";
  errl_set(3, fmt::free(" ... at full rank the rank is the order: VARIANCE " + r.rr + " " + order + " " + order +
                        (option ? " " + r.item() : std::string())));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

void random_effect_line(ParReader& r) {
  // compute: order, then the matrix number
  // The order is checked against the room of cov before any value lands:
  // the largest m whose upper triangle fits in its nqq rows.
  std::int64_t room = 0;
  while ((room + 1) * (room + 2) / 2 <= r.nqq) ++room;
  r.ifit = r.next_count("Order of covariance matrix invalid or too large for the model:", 1, room,
                        "the model gives room for matrices up to this order");
  if (numbers.krand >= numbers.mrand) r.rdpar_err("More covariance matrices than random effects in the model");
  r.kk = ++numbers.krand;
  check_rename(r);
  if (options.principal) {
    // every random effect's line gives its rank, a diagonal or identity
    // matrix too: a word or the end of the line where it stands is no rank
    r.next_var();
    if (r.at_end() || !is_digit(r.c(r.i1))) rank_missing(r);
    // a rank of 0 would fit the effect with no equations at all: the
    // analysis would run, and converge, on a model without it
    std::int64_t v = 0;
    const bool low = io::parse_int(first_word(r.item()), v) && v < 1;
    r.jfit = r.count_of(r.item(), ParReader::kParseErr,
                        (low ? "rank of \"" : "Reduced rank fit too large: rank of \"") + r.rr + "\"", 1, r.ifit,
                        "the rank is from 1 (one principal component) to the order of the matrix, " +
                            std::to_string(r.ifit) + " (full rank)");
    model.krfit(r.kk) = r.jfit;
  } else {
    // a rank is fitted in an analysis with PC only; the full rank, which
    // part files write after the order, is the one a number may give
    if (next_numeric(r) && !item_is(r, r.ifit))
      r.unplaced(r.item(), "as the rank of \"" + r.rr + "\"",
                 "a reduced rank is fitted in an analysis with PC (" + pc_analysis() +
                     "); at full rank a number after the order, where given, is the order, " +
                     std::to_string(r.ifit));
    model.krfit(r.kk) = r.ifit;
  }
  if (next_numeric(r)) r.unplaced(r.item(), "after the order and the rank of \"" + r.rr + "\"");
}

// var_option: the one option that may follow the numbers of a VARIANCE
// line (for the residual of a random regression, its structure): DIA, IDE
// or NOS; nothing after it.  The current item is the last one read, or
// the start of a comment.
void var_option(ParReader& r, int kk, bool resid) {
  // check inputs
  if (r.at_end()) return;
  r.next_var();
  if (r.at_end()) return;
  const std::string word = r.item();
  const char* options_are = "the options of a VARIANCE line are DIA (a diagonal matrix) and IDE (the identity)";
  if (numeric_item(word)) r.unplaced(word, "after the structure of the residual classes", options_are);

  // compute
  r.opt = upper(r.cols(r.i1, r.i1 + 2));
  if (r.opt == "DIA" || r.opt == "IDE") {
    if (model.krfit(kk) != model.kkfit(kk)) {
      zlm_stop_lines({fmt::free(" incompatible options - need full rank for diagonal matrix"),
                      fmt::free("   random effect: \"" + model.krandom(kk) + "\""),
                      fmt::free("   order of fit specified =", model.kkfit(kk)),
                      fmt::free("   rank of fit specified  =", model.krfit(kk))});
    }
    (r.opt == "IDE" ? model.identity : model.diagonal)(kk) = 1;
  } else if (r.opt == "NOS") {
    if (options.poolcovs || options.voran) model.nostart(kk) = 1;
  } else if (resid && !options.randreg && (r.opt == "HET" || r.opt == "IND")) {
    refuse_class_structure(r);
  } else {
    r.unplaced(word, "as an option of the VARIANCE line", options_are);
  }
  r.line_ends("after the option " + word, "a VARIANCE line takes one option");
}

// check_residual_class: the starting variances of class cls of the
// residual (of model.rr_resteps; 0 for the one matrix of all classes),
// whose values follow the first `before` values of its list, are
// positive: a variance of 0 would be a class whose records weigh without
// bound, which no start of the search can be (nor a mended one the user
// never gave).  The current line holds the class's last value.
void check_residual_class(ParReader& r, int before, int cls) {
  const int nq = model.kkfit(0);
  for (int i = 1; i <= nq; ++i) {
    const double v = model.cov(before + (model.diagonal(0) ? i : ihmii(i, nq)), 0);
    if (v > 0.0) continue;
    const std::string of_class =
        cls > 0 && model.rr_resteps > 1 ? " of class " + std::to_string(cls) : std::string();
    r.print_curline = true;
    r.rdpar_err("line " + std::to_string(r.record_no()) + ": starting value of residual variance " +
                std::to_string(i) + of_class + " must be positive - found " + fmt::free_item(v));
  }
}

}  // namespace

void var_block(ParReader& r) {
  // check inputs
  if (r.fixvar_read) r.rdpar_err("VARIANCE block after FIXVAR block !");
  if (!r.model_set && !options.poolcovs) r.rdpar_err("Specify model before covariances !");
  if (options.poolcovs && !r.model_set) alloc_kkfit(r);

  // set up: the name decides residual or random effect
  r.i2 = 4;
  r.next_var();
  if (!r.has_item()) r.rdpar_err("Name of covariance matrix missing !");
  r.rr = cut(r.item(), kNameLen);
  std::string head = upper(r.cols(r.i1, r.i1 + 2));
  bool resid = head == "ERR" || head == "RES";
  if (resid) {
    residual_line(r);
  } else {
    random_effect_line(r);
  }
  int kk = r.kk;
  model.krandom(kk) = resid ? "Residual" : r.rr;
  model.kkfit(kk) = r.ifit;

  // set up: the option
  var_option(r, kk, resid);
  if (r.find_char('+') > 0) options.sigam = true;
  // HET class ranges come only from the class lines of several classes;
  // without them every record would fall outside all classes.
  if (resid && options.randreg && model.rr_resvar == "HET" &&
      (options.startfile || model.rr_resteps < 2 || model.identity(0) || model.nostart(0) || model.diagonal(0)))
    r.rdpar_err("HET residual needs 2 or more class lines with ranges and values");
  // IND classes take their matrices from a line each; DIA, IDE and NOS
  // give one matrix only, and the classes after the first would start at 0
  // (NOS, which has no effect outside pooling, would leave the user's
  // intent unread)
  if (resid && options.randreg && model.rr_resvar == "IND" && model.rr_resteps >= 2 &&
      (r.opt == "DIA" || r.opt == "IDE" || r.opt == "NOS"))
    r.rdpar_err("IND residual of " + std::to_string(model.rr_resteps) +
                " classes needs a line of values for each class: not with the option " + r.opt);

  // compute: the starting values
  int ifit = r.ifit;
  r.ij = 0;
  r.values_ended = true;  // so a line of values after the block is named as such
  if (options.startfile) return;
  if (model.identity(kk) || model.nostart(kk)) {
    if (model.nostart(kk))
      for (std::int64_t i = 1; i <= model.cov.hi1(); ++i) model.cov(i, kk) = 0.02;
    for (int i = 1; i <= ifit; ++i) model.cov(ihmii(i, ifit), kk) = 1.0;
  } else if (model.diagonal(kk)) {
    first_values(r, kk, ifit);
    read_list(r, kk, ifit, ifit);
  } else if (kk == 0 && options.randreg) {
    get_merrvars(r);
  } else {
    r.mm = ifit * (ifit + 1) / 2;
    first_values(r, kk, r.mm);
    read_list(r, kk, r.mm, r.mm);
  }

  // check: residual variances divide every record's contribution, so a
  // starting value that is not positive is refused on its own line (the
  // classes of a random regression's residual each on theirs, as
  // get_merrvars reads them)
  if (kk != 0 || (options.randreg && !model.diagonal(kk))) return;
  check_residual_class(r, 0, 0);
}

void values_beyond(ParReader& r) {
  // check inputs: a line of values
  r.first_item();
  if (!numeric_item(r.item())) return;

  // compute: what the block took, as the block reader left it
  const int kk = r.kk;
  std::string why;
  if (options.startfile)
    why = "with a STARTING line the VARIANCE blocks have no value lines: the values come from \"BestPoint\" (-c)";
  else if (model.identity(kk) || model.nostart(kk))
    why = std::string("the block of an ") + (model.identity(kk) ? "identity matrix (IDE)" : "NOS matrix") +
          " has no value lines";
  else if (kk == 0 && options.randreg)
    why = "the block holds more values than its " + std::to_string(model.rr_resteps) + " class(es) of the residual matrix";
  else
    why = values_taken(kk, r.ifit, model.diagonal(kk) ? r.ifit : r.ifit * (r.ifit + 1) / 2);

  // write
  errl_set(1, fmt::free("***** ERROR reading parameter file : " +
                        r.at_line("a line of values after the VARIANCE block of " + matrix_name(kk) + " has ended")));
  errl_set(2, fmt::free(" ... " + why));
  write_errlines(1, 2, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

void get_merrvars(ParReader& r) {
  // set up
  int nq = numbers.nq;
  int n = nq * (nq + 1) / 2;
  int ll = model.rr_resteps * n;
  r.ij = 0;
  auto next_line = [&r]() {
    if (r.get_pline() != 0) r.rdpar_err("read error ?");
    r.first_item();
  };

  // compute
  const std::string& how = model.rr_resvar;
  if (how == "IND") {
    for (int i = 1; i <= model.rr_resteps; ++i) {
      next_line();
      read_list(r, 0, n, ll);
      check_residual_class(r, (i - 1) * n, i);
    }
  } else if (how == "FUN") {
    zlm_notyet();
  } else if (model.rr_resteps == 1 || how == "HOM") {
    next_line();
    read_list(r, 0, n, n);
    check_residual_class(r, 0, 1);
  } else {
    for (int i = 1; i <= model.rr_resteps; ++i) {
      next_line();
      // the bounds are values of the control variable, codes from 0 on
      const char* bad = "Error reading range of ME variance class";
      const std::string cls = " of ME variance class " + std::to_string(i);
      const std::string why = "a control variable takes codes from 0 to " + std::to_string(kMaxCode);
      model.me_range(1, i) = r.count_of(r.item(), bad, "lowest value" + cls, 0, kMaxCode, why);
      r.next_var();
      model.me_range(2, i) = r.count_of(r.item(), bad, "highest value" + cls, 0, kMaxCode, why);
      if (model.me_range(1, i) > model.me_range(2, i)) {
        zlm_stop_lines({" Invalid range for ME variance step function", class_line(i)});
      }
      if (i > 1 && model.me_range(1, i) <= model.me_range(2, i - 1)) {
        zlm_stop_lines({" Inconsistent ranges for ME variance", "  step function", class_line(i), class_line(i - 1)});
      }
      r.next_var();
      read_list(r, 0, n, ll);
      check_residual_class(r, (i - 1) * n, i);
    }
  }
}

void readcov_err(int ij, int kk, int ll, int mm, std::string_view why) {
  // compute: the head of the report
  int n = 0;
  errl_set(++n, fmt::free("ERROR: reading starting values for random effect \"" + model.krandom(kk) + "\""));
  errl_set(++n, fmt::free("       running no. of component for which this occured =", ij));
  if (kk > 0) errl_set(++n, fmt::free("       dimension of matrix specified                   =", mm));
  errl_set(++n, fmt::free("       total no. of values to be read                  =", ll));
  if (!why.empty()) errl_set(++n, fmt::free(why));

  // compute: the values read so far, five to a line; when they would
  // overflow the message buffer only the last ones are listed
  if (ij > 1) {
    errl_set(++n, fmt::free("       values read for this effect so far"));
    int nv = ij - 1;
    int room = kErrLines - n;
    int first = 1;
    if ((nv + 4) / 5 > room) {
      first = nv - 5 * (room - 1) + 1;
      errl_set(++n, fmt::free("       ... the first", first - 1, "values are not listed"));
    }
    for (int i = first; i <= nv; i += 5) {
      std::string line = " ";
      for (int j = i; j <= std::min(nv, i + 4); ++j) line += (j > i ? " " : "") + fmt::free_item(model.cov(j, kk));
      errl_set(++n, line);
    }
  }

  // write
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached
}

void check_rename(ParReader& r) {
  // check inputs: each matrix once
  int kr = numbers.krand;
  for (int k = 1; k < kr; ++k)
    if (same_name(model.krandom(k), r.rr)) {
      errl_set(1, fmt::free(" Random effect name used more than once : " + r.rr));
      write_errlines(1, 1, true);
    }
  if (options.poolcovs && !r.model_set) return;

  // compute: every random effect of every trait that the name covers
  auto mark = [&](std::string_view name) {
    bool found = false;
    for (int q = 1; q <= numbers.nq; ++q)
      for (int i = 1; i <= numbers.nrand(q); ++i) {
        const std::string& ran = model.random(i, q);
        bool hit = same_name(ran, name);
        if (!hit && options.randreg) {
          int p = findsym(ran, kNameLen, '(');
          hit = p > 0 && same_name(std::string_view(ran).substr(0, static_cast<std::size_t>(p - 1)), name);
        }
        if (hit) {
          model.varset(i, q) = 1;
          found = true;
        }
      }
    return found;
  };
  // The random coefficients of a penalised B-spline covariable have their
  // matrix under the covariable's name.
  auto psp_covariable = [&](std::string_view name) {
    if (!options.semipar) return false;
    for (int q = 1; q <= numbers.nq; ++q)
      for (int i = 1; i <= numbers.ncov(q); ++i) {
        std::string_view cv = model.covar(i, q);
        cv = fmt::strip(cv.substr(0, cv.find('(')));
        if (model.covcov(i, q) != "XXX" && same_name(cv, name)) return true;
      }
    return false;
  };
  int p = findsym(r.rr, kNameLen, '+');
  bool ok = p > 0 ? (mark(std::string_view(r.rr).substr(0, static_cast<std::size_t>(p - 1))) &&
                     mark(std::string_view(r.rr).substr(static_cast<std::size_t>(p))))
                  : mark(r.rr) || psp_covariable(r.rr);
  if (ok) return;

  // write: the report, with the random effects of every trait
  errl_set(1, fmt::free(" *** Cannot find name for covariance matrix in list of "));
  errl_set(2, fmt::free("     random effects in the MODEL"));
  errl_set(3, fmt::free("     Name for covariance matrix: \"" + r.rr + "\""));
  errl_set(4, fmt::free("     Names of random effects in model: "));
  for (int q = 1; q <= numbers.nq; ++q) {
    std::string line = std::string(8, ' ') + "Trait" + fmt::I(q, 3);
    for (int i = 1; i <= numbers.nrand(q); ++i) line += "   \"" + model.random(i, q) + "\"";
    errl_set(4 + q, line);
  }
  write_errlines(1, numbers.nq + 4, true);
}

}  // namespace zl::parfile

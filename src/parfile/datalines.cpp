// ANALYSIS, DATA and PEDIGREE lines of the parameter file, the trait lists
// of model lines and the trait renumbering item.
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"

namespace zl::parfile {

namespace {

// The text of s from column k on, left-adjusted.
std::string from_col(std::string_view s, int k) {
  return std::string(fmt::strip(ParReader::columns_of(s, k, static_cast<int>(s.size()))));
}

// analysis_ends: rest, what the ANALYSIS line holds after the fields read
// (where), is empty or a comment from "#" on; any other word has no place.
void analysis_ends(ParReader& r, std::string_view rest, std::string_view where, std::string_view hint) {
  const std::string_view word = first_word(rest);
  if (!word.empty() && word.front() != parameters.cmtsymbol) r.unplaced(word, where, hint);
}

// The text of s after its first word, left-adjusted.
std::string after_first_word(std::string_view s) {
  const std::string_view w = first_word(s);
  if (w.empty()) return {};
  return from_col(s, static_cast<int>(w.data() - s.data() + w.size()) + 1);
}

// The number of traits after MUV or MRR: an optional "PC", then the count,
// then at most a comment.  code is the analysis code as the hint writes it.
void read_ntraits(ParReader& r, std::string rest, const char* code) {
  // compute
  std::string head = upper(rest.substr(0, std::min<std::size_t>(2, rest.size())));
  if (fmt::trim(rest).size() > 1 && head == "PC") {
    options.principal = true;
    rest = from_col(rest, 3);
    if (model.anal_type == 4) io::screen(fmt::free("Reduced rank analysis for multivariate RR model"));
  }
  if (fmt::strip(rest).empty()) r.rdpar_err("Number of traits missing");
  // every per-trait table has room for 42 traits
  numbers.nq = r.count_of(rest, ParReader::kParseErr, "no. of traits", 1, kMaxTraits);

  // check inputs: "PC" after the count would fit every matrix at full rank
  const std::string tail = after_first_word(rest);
  const std::string n = std::to_string(numbers.nq);
  analysis_ends(r, tail, "after the number of traits",
                upper(first_word(tail)) == "PC" && !options.principal
                    ? "reduced-rank fits are asked for before the number: ANALYSIS " + std::string(code) + " PC " + n
                    : "the line ends with the number of traits (or a comment from \"#\" on)");
}

// rr_one_trait: RR is a random regression of one trait.  rest is the
// ANALYSIS line after RR (and PC); a number of traits there other than 1
// stops the run at this line, naming the MRR line that fits them, where it
// would otherwise be dropped unseen and the run stop at the DATA block's
// second trait.  After the number (or in its place) at most a comment.
void rr_one_trait(ParReader& r, const std::string& rest) {
  // check inputs
  int n = 0;
  std::string tail = rest;
  if (io::parse_int(first_word(rest), n)) {
    tail = after_first_word(rest);
    if (n != 1) {
      const std::string pc = options.principal ? " PC" : "";
      r.rdpar_err(n > 1 ? "ANALYSIS RR" + pc + " is one trait - for " + std::to_string(n) +
                              " traits write ANALYSIS MRR" + pc + " " + std::to_string(n)
                        : std::string("ANALYSIS RR is one trait - for several traits write ANALYSIS MRR and their number"));
    }
  }
  analysis_ends(r, tail, "after the analysis code RR",
                "the line is ANALYSIS RR or ANALYSIS RR PC (and a comment from \"#\" on)");
}

void alloc_traits() {
  int nq = numbers.nq;
  model.trait.alloc("trait", 1, nq, "");
  model.mean.alloc("mean", 1, nq, 0);
  model.subject_set.alloc("subjset", 1, nq, 0);
  numbers.ncov.alloc("ncov", 1, nq, 0);
  numbers.nfix.alloc("nfix", 1, nq, 0);
  numbers.nrand.alloc("nrand", 1, nq, 0);
  numbers.next.alloc("next", 1, nq, 0);
  numbers.neff.alloc("neff", 1, nq, 0);
  numbers.nreff.alloc("nreff", 1, nq, 0);
  numbers.nfr.alloc("nfr", 1, nq, 0);
  numbers.n2fr.alloc("n2fr", 1, nq, 0);
  numbers.nsemip.alloc("nsemip", 1, nq, 0);
  mudmap.trno_pos.alloc("trno_pos", 1, nq, 0);
}

// The maximum no. of levels given after a column name: the code tables
// are sized from the data, so only a count no code could reach is refused.
int max_levels(ParReader& r, std::string_view text, const std::string& name) {
  return r.count_of(text, ParReader::kParseErr, "maximum no. of levels of column \"" + name + "\"", 0, kMaxCode,
                    "codes run up to " + std::to_string(kMaxCode));
}

// comment_word: word begins a comment (it begins with the comment mark).
bool comment_word(std::string_view word) { return !word.empty() && word.front() == parameters.cmtsymbol; }

// column_levels: rest, the text after a column's name, holds the maximum
// no. of levels of the column (-1 when it holds none) and at most a
// comment after it.  The count is optional, so a comment may stand in
// its place ("animal   # id").
int column_levels(ParReader& r, std::string_view rest, const std::string& name) {
  const std::string_view count = first_word(rest);
  if (count.empty() || comment_word(count)) return -1;
  const int levels = max_levels(r, rest, name);
  const std::string after = after_first_word(rest);
  const std::string_view word = first_word(after);
  if (!word.empty() && !comment_word(word))
    r.unplaced(word, "after the maximum no. of levels of a column",
               "a column line holds the column's name and, for a code, its maximum no. of levels");
  return levels;
}

// A column line of the individual layout: "COL" before the name is
// dropped; a number after the name is the maximum number of levels.
void col_line(ParReader& r, const std::string& text) {
  // check inputs
  int q = r.iq;
  if (datafile.ndatcol(q) >= kMaxCols) r.rdpar_err("Too many data columns for a trait (max. 49)");
  // compute
  std::string t = fmt::pad(text, kLineLen);
  int start = upper(t.substr(0, 3)) == "COL" ? 4 : 1;
  int end = start;
  while (end <= kLineLen && t[static_cast<std::size_t>(end - 1)] != ' ') ++end;
  std::string name = cut(ParReader::columns_of(t, start, end - 1), kNameLen);
  int n = ++datafile.ndatcol(q);
  datafile.colname(n, q) = name;
  const int levels = column_levels(r, ParReader::columns_of(t, end, kLineLen), name);
  if (levels >= 0) datafile.mlevels(n, q) = levels;
  // write
  if (options.verbose)
    io::screen("  Data - column : " + fmt::I(n, 3) + "  \"" + name + "\"" + fmt::I(datafile.mlevels(n, q), 6));
}

// Column block of the individual layout: trait lines open a trait and
// name its first column.  True when it ended with END.
bool indiv_dat_cols(ParReader& r) {
  for (;;) {
    // set up
    if (r.get_pline() != 0) return false;
    if (upper(r.cols(1, 3)) == "END") return true;
    std::string head = r.cols(1, 2);
    if (head != "TR" && head != "tr" && head != "Tr") {
      col_line(r, r.pline);
      continue;
    }
    // compute: the trait line
    int q = 0;
    std::string rest;
    if (is_digit(r.c(3))) {
      if (is_digit(r.c(4))) {
        q = (r.c(3) - '0') * 10 + (r.c(4) - '0');
        rest = from_col(r.pline, 5);
      } else {
        q = r.c(3) - '0';
        rest = from_col(r.pline, 4);
      }
    } else if (r.c(3) == ' ') {
      r.i2 = 2;
      r.next_digit(r.i1, r.i2, q);
      rest = from_col(r.pline, r.i2);
    } else {
      if (model.anal_type != 1 && model.anal_type != 3) r.rdpar_err("No trait no. found !");
      io::screen(r.pline);
      io::screen(fmt::free("Warning: Column name starting with \"TR\" found "));
      io::screen(fmt::free("         Treated as column name rather than trait specifier"));
      col_line(r, r.pline);
      continue;
    }
    // check inputs: the trait number indexes the per-trait tables
    if (q > kMaxTraits) r.rdpar_err("Trait no. too big");
    if (q < 1 || (r.analysis_set && q > numbers.nq)) r.rdpar_err("Invalid trait no. in DATA block");
    r.iq = q;
    col_line(r, rest);
  }
}

// Column block of the grouped layout: columns shared by a group of traits
// are named once.  True when it ended with END.
bool grp_dat_cols(ParReader& r) {
  // check inputs
  if (numbers.nq == 0 || !r.analysis_set) r.rdpar_err("Give analysis type before grouped data !");
  if (r.get_pline() != 0) return false;
  if (upper(r.cols(1, 3)) != "TRN") r.rdpar_err("Expect line with trait no.s here");

  auto add_column = [&r](int q, const std::string& name) {
    if (datafile.ndatcol(q) >= kMaxCols) r.rdpar_err("Too many data columns for a trait (max. 49)");
    int n = ++datafile.ndatcol(q);
    datafile.colname(n, q) = name;
    return n;
  };
  for (;;) {
    std::string key = upper(r.cols(1, 3));
    if (key == "END") {
      for (int q = 1; q <= numbers.nq; ++q)
        if (datafile.ndatcol(q) < 1) r.rdpar_err("Grouped data : trait(s) omitted");
      io::screen(fmt::free("end grp data"));
      return true;
    }
    if (key == "TRN") {
      r.end_var(3, r.i2);
      get_traitnos(r);
    } else if (key == "NAM") {
      r.i2 = 1;
      for (int k = 1; k <= r.ntr; ++k) {
        r.next_var();
        if (!r.has_item()) r.rdpar_err("Fewer names than traits on NAM line");
        std::string name = cut(r.item(), kNameLen);
        add_column(r.itrvec(k), name);
        io::screen(fmt::free(r.itrvec(k), name));
      }
      r.line_ends("after the names of the " + std::to_string(r.ntr) + " traits of the group",
                  "a NAM line holds one name for each trait of its TRN line");
    } else {
      r.first_item();
      std::string name = cut(r.item(), kNameLen);
      const int mm = column_levels(r, r.cols(r.i2, kLineLen), name);
      int n = 0, q = 0;
      for (int k = 1; k <= r.ntr; ++k) {
        q = r.itrvec(k);
        n = add_column(q, name);
        if (mm > 0) datafile.mlevels(n, q) = mm;
      }
      if (options.verbose && r.ntr > 0)
        io::screen("  Data - column : " + fmt::I(n, 3) + "  \"" + name + "\"" + fmt::I(datafile.mlevels(n, q), 6));
    }
    if (r.get_pline() != 0) return false;
  }
}

}  // namespace

void analysis_line(ParReader& r) {
  // check inputs: the per-trait tables are sized once
  if (r.analysis_set) r.rdpar_err("Analysis type already given");

  // set up: the code item and the text kept for the output headers
  r.last_char(1, r.i2);
  r.next_var();
  if (!r.has_item()) r.rdpar_err("Invalid analysis type specified");
  r.end_char(r.i1, r.i3);
  model.analysis = cut(r.cols(r.i1, r.i3), 15);
  std::string line = from_col(r.pline, r.i1);
  std::string code = upper(line.substr(0, std::min<std::size_t>(3, line.size())));

  // compute
  if (code == "UNI") {
    numbers.nq = 1;
    model.anal_type = 1;
    options.equal_model = true;
    model.bnalysis = "UNI";
    // one trait: a number after the code is that one, or no place has it
    std::string tail = after_first_word(line);
    int n = 0;
    if (io::parse_int(first_word(tail), n) && n == 1) tail = after_first_word(tail);
    analysis_ends(r, tail, "after the analysis code UNI",
                  "UNI is one trait: ANALYSIS UNI (several traits: ANALYSIS MUV and their number)");
  } else if (code == "MUV") {
    model.anal_type = 2;
    model.bnalysis = "MUV";
    read_ntraits(r, from_col(line, 4), "MUV");
  } else if (code.substr(0, 2) == "RR") {
    numbers.nq = 1;
    model.anal_type = 3;
    model.bnalysis = "RR1";
    // after RR in the code word: PC, a number, or the rest of the word;
    // then the words after it
    const std::string word(first_word(line));
    const std::string attached = word.substr(2);
    std::string rest = after_first_word(line);
    int n = 0;
    if (upper(attached.substr(0, std::min<std::size_t>(2, attached.size()))) == "PC") {
      options.principal = true;
    } else if (io::parse_int(attached, n)) {
      rest = attached + " " + rest;
    } else if (attached.empty() && upper(first_word(rest)) == "PC") {
      options.principal = true;
      rest = after_first_word(rest);
    }
    rr_one_trait(r, rest);
  } else if (code == "MRR") {
    model.anal_type = 4;
    model.bnalysis = "MRR";
    read_ntraits(r, from_col(line, 4), "MRR");
  } else if (code == "SPE") {
    model.anal_type = 5;
    model.bnalysis = "SPE";
    r.rdpar_err("Special analysis - not yet implemented");
  } else {
    r.rdpar_err("Invalid analysis type specified");
  }
  if (model.anal_type >= 3) {
    numbers.nmeta.alloc("nmeta", 1, numbers.nq, 0);
    options.randreg = true;
    r.ktfit.fill(0);
    if (model.anal_type == 4) zlm_caution();
  }
  if (options.randreg && options.snipit) {
    errl_set(1, fmt::free("--snap not implemented for RR analyses"));
    write_errlines(1, 1, true);
  }
  r.analysis_set = true;

  // write
  if (options.verbose) {
    io::screen("  Analysis type =" + fmt::I(model.anal_type, 2) + "  \"" + model.analysis + "\"");
    io::screen("  No. of traits =" + fmt::I(numbers.nq, 3));
  }
  alloc_traits();
  r.itrvec.alloc("itrvec", 1, numbers.nq, 0);
}

void data_line(ParReader& r) {
  // check inputs: the column tables are filled once; a second block would
  // replace the first without a word
  if (r.data_spec) r.rdpar_err("Data file already given");

  // set up: file name and layout
  r.last_char(1, r.i2);
  r.next_var();
  filenames.datfile = r.file_name();
  if (options.verbose) io::screen("  Data file : \"" + filenames.datfile + "\"");
  r.next_var();
  r.dat_grouped = false;
  if (!r.at_end()) {
    r.dat_grouped = upper(r.cols(r.i1, r.i1 + 2)) == "GRP";
    // another word would leave the layout that of one column list per trait
    if (!r.dat_grouped)
      r.unplaced(r.item(), "after the data file name", "the DATA line holds the file name and, for grouped data, GRP");
    r.line_ends("after GRP");
  }
  r.iq = 1;
  datafile.ndatcol.fill(0);
  datafile.mlevels.fill(-1);
  r.capital = false;
  r.blockmode = true;

  // compute
  r.data_spec = r.dat_grouped ? grp_dat_cols(r) : indiv_dat_cols(r);
}

void pedigree_line(ParReader& r) {
  // check inputs
  if (options.pedigrees) r.rdpar_err("Pedigree file already given");

  // set up
  r.last_char(1, r.i2);
  r.next_var();
  filenames.pedfile = r.file_name();
  if (options.verbose) io::screen("  Pedigree file : \"" + filenames.pedfile + "\"");
  options.pedigrees = true;
  options.siremodel = options.siremgd = false;
  pedigreelist.inbrpredef = pedigreelist.sexpredef = false;
  pedigreelist.dosage = pedigreelist.dose_ainv = false;
  geneticgroups.gengroups = geneticgroups.ggrpeds = false;
  pedigreelist.nidin = 3;
  pedigreelist.ivarinbr = pedigreelist.ivarsex = 0;

  // compute: options in any order; each is upper-cased in the line itself.
  // Every option may be left out, so a comment may begin where one could
  // stand.
  auto& ped = pedigreelist;
  for (;;) {
    r.next_var();
    if (r.at_end()) break;
    std::string up = upper(r.item());
    r.pline.replace(static_cast<std::size_t>(r.i1 - 1), up.size(), up);
    auto begins = [&up](std::string_view k) { return up.compare(0, k.size(), k) == 0; };
    if (begins("SIR")) {
      options.siremodel = true;
      if (options.verbose) io::screen(fmt::free("Sire Model analysis"));
      if (begins("SIRE+MGD")) {
        if (ped.nidin > 3) {
          zlm_stop_lines({fmt::free("Give SIRE+MGD specification before +VAR")});
        }
        options.siremgd = true;
        ped.nidin = 4;
      }
    } else if (begins("+INBR")) {
      ped.inbrpredef = true;
      ped.ivarinbr = ++ped.nidin;
    } else if (begins("+SEX")) {
      ped.sexpredef = true;
      ped.ivarsex = ++ped.nidin;
      std::size_t n = 4;
      while (n < up.size() && (is_digit(up[n]) || up[n] == '.' || up[n] == '-')) ++n;
      // the factor is the rest of the word: "+SEX0.5X" would read 0.5
      if (n < up.size())
        r.unplaced(up.substr(n), "after +SEX and its dosage compensation factor",
                   "+SEX, or +SEX and the factor attached (+SEX0.5; -0.5 for it in the inverse)");
      if (n > 4) {
        if (!io::parse_real(up.substr(4, n - 4), ped.dc_gamma)) {
          zlm_stop_lines({fmt::free("Error: trying to read dosage comp. factor"), std::string(fmt::trim(r.pline))});
        }
        // the inverses divide the males' rows by it
        if (ped.dc_gamma == 0.0)
          zlm_stop_lines({fmt::free("Error: dosage comp. factor 0 - the relationship inverse divides the males' rows by "
                                    "it: give a factor other than 0"),
                          std::string(fmt::trim(r.pline))});
        if (options.verbose) io::screen(fmt::free(" Dosage compensation factor for males =", ped.dc_gamma));
        ped.dosage = true;
        if (ped.dc_gamma < 0) {
          ped.dc_gamma = -ped.dc_gamma;
          ped.dose_ainv = true;
        }
      }
    } else if (begins("+GGRP")) {
      ++ped.nidin;
      geneticgroups.gengroups = geneticgroups.ggrpeds = true;
      geneticgroups.ggscale = 1000.0;
      // The count stands attached ("+GGRP12") or as the next item, which
      // it then uses up.
      std::string count = up.substr(5);
      if (count.empty()) {
        r.next_var();
        count = r.item();
      }
      if (count.empty()) {
        errl_set(1, fmt::free("Pedigree file: +GGRP but no. of groups missing"));
        errl_set(2, std::string(fmt::trim(r.pline)));
        write_errlines(1, 2, true);
      }
      geneticgroups.nggroups = r.count_of(count, "Pedigree file: +GGRP - error reading no. of groups",
                                          "no. of genetic groups (+GGRP)", 1, kMaxGroups, kGroupsWhy);
      geneticgroups.ggrpcols = geneticgroups.nggroups;
    } else {
      zlm_stop_lines({fmt::free("Parameter file \"" + std::string(fmt::trim(filenames.parfile)) + "\", line",
                                r.record_no(), ": PEDIGREE line - unknown code \"" + r.item() + "\""),
                      fmt::free("Unknown code " + r.item())});
    }
  }
}

void get_traitnos(ParReader& r) {
  // compute
  int nq = numbers.nq;
  r.ntr = 0;
  for (;;) {
    r.next_var();
    if (r.at_end()) break;
    if (++r.ntr > nq) r.rdpar_err("Invalid no. of traits");
    int q = 0;
    if (!io::parse_int(r.item(), q))
      r.unplaced(r.item(), "where the numbers of the traits stand",
                 "the line ends with the numbers of the traits it applies to (none: all traits)");
    if (q < 1 || q > nq) r.rdpar_err("Invalid trait no. specified");
    for (int k = 1; k < r.ntr; ++k)
      if (r.itrvec(k) == q) r.rdpar_err("Duplicate trait no. found");
    r.itrvec(r.ntr) = q;
  }
  // no numbers (a comment at most) means all traits
  if (r.ntr == 0) {
    r.ntr = nq;
    for (int q = 1; q <= nq; ++q) r.itrvec(q) = q;
  }
}

int get_iqnew(ParReader& r) {
  // compute: "o"->n, with a data code o of one or two digits
  int a = r.i1;
  int o = 0, p = 0;
  if (r.c(a + 2) == '"' && is_digit(r.c(a + 1))) {
    o = r.c(a + 1) - '0';
    p = a + 3;
  } else if (r.c(a + 3) == '"' && is_digit(r.c(a + 1)) && is_digit(r.c(a + 2))) {
    o = (r.c(a + 1) - '0') * 10 + (r.c(a + 2) - '0');
    p = a + 4;
  } else {
    iqnew_wrong(r);
  }
  if (r.cols(p, p + 1) != "->") iqnew_wrong(r);
  int n = 0;
  if (!io::read_int(r.cols(p + 2, r.i2 - 1), n)) iqnew_wrong(r);
  // check inputs: both numbers index tables of 42 traits
  if (o < 1 || o > kMaxTraits || n < 1 || n > kMaxTraits) r.rdpar_err("Trait no. in renumbering must be 1 to 42");
  // write
  datafile.renumber_iq = true;
  datafile.iq_newno(o) = n;
  datafile.iq_oldno(n) = o;
  return n;
}

void iqnew_wrong(ParReader& r) {
  errl_set(1, fmt::free("Invalid syntax for renumbering of traits "));
  errl_set(2, fmt::free(std::string(fmt::trim(r.pline)), r.i1, r.i2, " " + r.item()));
  write_errlines(1, 2, true);
  throw Stop{1, ""};  // not reached
}

}  // namespace zl::parfile

#include "parts/splits.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "output/subsetests.h"
#include "parts/partroutes.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/randasfix.h"

namespace zl {

namespace {

constexpr int kPar = io::kSubsetPar;
constexpr int kScript = io::kRunBivar;
// A parameter-file line ends in column 88; the reader refuses longer ones.
constexpr std::size_t kParLine = 88;

// The traits of the part being written: part trait k (1..n) is trait
// jtr[k-1] of the full analysis.
struct PartTraits {
  std::vector<int> jtr;
  int n() const { return static_cast<int>(jtr.size()); }
  int q(int k) const { return jtr[static_cast<std::size_t>(k - 1)]; }
  // Part trait of full trait t, 0 when t is not in the part.
  int part_no(int t) const {
    for (int k = 1; k <= n(); ++k)
      if (q(k) == t) return k;
    return 0;
  }
};

void put_par_line(const std::string& s) { io::write_line(kPar, s); }

// A trait number as the parameter file writes it: one digit up to 9.
std::string digits(int k) { return std::to_string(k); }
std::string two_digits(int q) { return fmt::I(q, 2, 2); }

// The data's code of full trait q: the trait lines map it to the part's
// trait, so a full analysis that renumbers its traits gives their codes,
// not their numbers (another code would bring in another trait's records).
int data_code(int q) { return datafile.renumber_iq && datafile.iq_oldno(q) > 0 ? datafile.iq_oldno(q) : q; }

void open_par(const std::string& name) { io::open_unit(kPar, name, io::Mode::Replace); }

// ---- model lines ----------------------------------------------------------

enum class Term { Cov, Fix, Ext, Ran };

int term_count(Term t, int q) {
  switch (t) {
    case Term::Cov: return numbers.ncov(q);
    case Term::Fix: return numbers.nfix(q);
    case Term::Ext: return numbers.next(q);
    case Term::Ran: return numbers.nrand(q);
  }
  return 0;
}

const std::string& term_name(Term t, int i, int q) {
  switch (t) {
    case Term::Cov: return model.covar(i, q);
    case Term::Fix: return model.fixed(i, q);
    case Term::Ext: return model.extra(i, q);
    case Term::Ran: break;
  }
  return model.random(i, q);
}

// The head of a model line up to its trait numbers.
std::string term_head(Term t, int i, int q) {
  static const char* const key[] = {"COV", "FIX", "EXT", "RAN"};
  std::string s = fmt::X(3) + key[static_cast<int>(t)] + fmt::X(2) + fmt::pad(term_name(t, i, q), 20);
  if (t == Term::Ran) s += fmt::X(2) + fmt::pad(model.covrand(i, q), 3);
  return s;
}

// A model line with its part trait numbers; a list that would run past
// column 88 goes on in further lines of the same head (the reader takes
// a term's traits from several lines), so the file stays readable.
void put_listed(const std::string& head, const std::vector<int>& list) {
  std::string s = head;
  for (int k : list) {
    if (s.size() + 3 > kParLine) {
      put_par_line(s);
      s = head;
    }
    fmt::put_count(s, k, 3);
  }
  put_par_line(s);
}

// wr39_terms: the lines of one kind of term.  Each distinct name stands on
// one line, at the first part trait that has it, followed by every part
// trait that has it; a random effect takes the covariance option of that
// first trait.  A one-trait file carries no trait numbers.
void wr39_terms(const PartTraits& p, Term t) {
  // set up: one flag per term of each part trait
  const int n = p.n();
  std::vector<std::vector<bool>> taken(static_cast<std::size_t>(n));
  for (int k = 1; k <= n; ++k) taken[static_cast<std::size_t>(k - 1)].assign(term_count(t, p.q(k)) + 1, false);

  // write
  for (int k = 1; k <= n; ++k) {
    const int q = p.q(k);
    for (int i = 1; i <= term_count(t, q); ++i) {
      std::vector<int> list;
      for (int l = k; l <= n; ++l) {
        const int ql = p.q(l);
        for (int j = 1; j <= term_count(t, ql); ++j) {
          const bool flag = taken[static_cast<std::size_t>(l - 1)][static_cast<std::size_t>(j)];
          if (!flag && term_name(t, j, ql) == term_name(t, i, q)) {
            taken[static_cast<std::size_t>(l - 1)][static_cast<std::size_t>(j)] = true;
            list.push_back(l);
          }
        }
      }
      if (list.empty()) continue;
      if (n == 1) {
        put_par_line(term_head(t, i, q));
      } else {
        put_listed(term_head(t, i, q), list);
      }
    }
  }
}

void wr39_covs(const PartTraits& p) { wr39_terms(p, Term::Cov); }
void wr39_fixed(const PartTraits& p) { wr39_terms(p, Term::Fix); }
void wr39_random(const PartTraits& p) { wr39_terms(p, Term::Ran); }

void mean_line(const PartTraits& p) {
  if (p.n() == 1) {
    if (model.mean(p.q(1))) put_par_line(fmt::X(3) + "MEAN");
    return;
  }
  const bool m1 = model.mean(p.q(1)) != 0, m2 = model.mean(p.q(2)) != 0;
  if (m1 && m2) {
    put_par_line(fmt::X(3) + "MEAN");
  } else if (m1 || m2) {
    put_par_line(fmt::X(3) + "MEAN" + fmt::I(m1 ? 1 : 2, 3));
  }
}

// wr39_subj: the subject line of a two-trait file; traits with different
// subject columns cannot share one line, and the user is told so.
void wr39_subj(const PartTraits& p) {
  int k = 0;
  for (int l = 1; l <= p.n() && k == 0; ++l)
    if (model.subject_set(p.q(l))) k = l;
  if (k == 0) return;
  const std::string& name = model.subjname(p.q(k));
  std::vector<int> list{k};
  for (int l = k + 1; l <= p.n(); ++l) {
    if (!model.subject_set(p.q(l))) continue;
    if (model.subjname(p.q(l)) != name) {
      put_par_line("# Need to insert SUBJ line manually !");
      io::screen(" SUBJ line not carried through !");
      return;
    }
    list.push_back(l);
  }
  put_listed(fmt::X(3) + "SUBJ" + fmt::X(2) + fmt::pad(name, 20), list);
}

// Model lines of a one- or two-trait file.
void model_lines(const PartTraits& p) {
  wr39_terms(p, Term::Cov);
  wr39_terms(p, Term::Fix);
  mean_line(p);
  if (p.n() == 1) {
    if (model.subject_set(p.q(1))) put_par_line(fmt::X(3) + "SUBJ" + fmt::X(2) + fmt::pad(model.subjname(p.q(1)), 20));
  } else {
    wr39_subj(p);
  }
  wr39_terms(p, Term::Ext);
  wr39_terms(p, Term::Ran);
}

// ---- the other sections -----------------------------------------------------

// A part uses the pedigree when a random effect of one of its traits has
// the relationship matrix (NRM); the reader refuses a PED line without
// one, so a part whose traits lack such an effect gets none.
bool part_uses_pedigree(const PartTraits& p) {
  for (int k = 1; k <= p.n(); ++k)
    for (int j = 1; j <= numbers.nrand(p.q(k)); ++j)
      if (fmt::trim(model.covrand(j, p.q(k))) == "NRM") return true;
  return false;
}

void wr39_peds() {
  std::string s = "PED " + fmt::X(2) + fmt::pad(filenames.pedfile, 30);
  if (options.siremodel) s += fmt::X(2) + "SIREMODEL";
  put_par_line(s);
}

// The full analysis reads one data line for all traits ("MODEL EQ"): its
// parts read the same lines, with the same columns and the same model, and
// only their trait lines differ.
bool one_line_full() { return numbers.nq > 1 && one_line_records(); }

void wr39_data(const PartTraits& p) {
  put_par_line("DATA" + fmt::X(2) + std::string(fmt::trim(filenames.datfile)));
  if (one_line_full()) {
    // the columns as the full analysis lists them, once for all traits
    for (int c = 1; c <= datafile.ndatcol(1); ++c) {
      std::string s = fmt::X(3) + fmt::pad(datafile.colname(c, 1), 20);
      if (datafile.mlevels(c, 1) >= 0) s += fmt::I(datafile.mlevels(c, 1), 12);
      put_par_line(s);
    }
    put_par_line("END");
    return;
  }
  for (int k = 1; k <= p.n(); ++k) {
    const int q = p.q(k);
    for (int c = 1; c <= datafile.ndatcol(q); ++c) {
      std::string s = fmt::X(3) + "TR" + digits(k) + fmt::X(2) + fmt::pad(datafile.colname(c, q), 20);
      if (datafile.mlevels(c, q) >= 0) s += fmt::I(datafile.mlevels(c, q), 12);
      put_par_line(s);
    }
  }
  put_par_line("END");
}

void wr39_traits(const PartTraits& p) {
  for (int k = 1; k <= p.n(); ++k) {
    const int q = p.q(k);
    put_par_line(fmt::X(3) + "TR" + fmt::X(3) + fmt::pad(model.trait(q), 20) + fmt::X(2) + "\"" + digits(data_code(q)) +
        "\"->" + digits(k) + fmt::I(datafile.missvalue(q), 12));
  }
}

// Position of part trait k among the traits of matrix e, 0 when the matrix
// does not cover it.  A matrix of the full order covers every trait at its
// own number; any other is stored by its own trait positions (model.kqrun),
// diagonal or not.
std::vector<int> matrix_positions(const PartTraits& p, int e) {
  std::vector<int> pos(static_cast<std::size_t>(p.n()), 0);
  for (int k = 1; k <= p.n(); ++k) {
    if (model.kkfit(e) == numbers.nq) {
      pos[static_cast<std::size_t>(k - 1)] = p.q(k);
    } else {
      for (int i = 1; i <= model.kkfit(e); ++i)
        if (model.kqrun(i, e) == p.q(k)) pos[static_cast<std::size_t>(k - 1)] = i;
    }
  }
  return pos;
}

// wr39_varcomps: the starting values of every covariance matrix, cut down
// to the part's traits in part order, at full rank.
void wr39_varcomps(const PartTraits& p) {
  for (int e = 0; e <= numbers.krand; ++e) {
    const std::vector<int> pos = matrix_positions(p, e);
    std::vector<int> in;
    for (int x : pos)
      if (x > 0) in.push_back(x);
    const int m = static_cast<int>(in.size()), order = model.kkfit(e);
    if (m == 0) continue;
    const bool diag = model.diagonal(e) != 0;
    put_par_line("VAR" + fmt::X(2) + fmt::pad(model.krandom(e), 20) + fmt::count_field(m, 3) + fmt::count_field(m, 3) +
        (diag ? fmt::X(2) + "DIAG" : std::string()));
    for (int a = 0; a < m; ++a) {
      if (diag) {
        put_par_line(fmt::free(full_real(model.cov(in[static_cast<std::size_t>(a)], e))));
        continue;
      }
      for (int b = a; b < m; ++b)
        put_par_line(fmt::free(full_real(model.cov(ihmssf(in[static_cast<std::size_t>(a)], in[static_cast<std::size_t>(b)], order), e))));
    }
  }
}

// wr39_addzer: the ZEROUT entries of the part's traits, with their part
// trait numbers (the part analysis compares them with its own).
void wr39_addzer(const PartTraits& p) {
  const auto& z = mmequations;
  std::vector<std::string> lines;
  for (int i = 1; i <= z.naddzer; ++i)
    for (int k = 1; k <= p.n(); ++k)
      if (z.iaddzer(2, i) == p.q(k))
        lines.push_back(fmt::X(3) + fmt::pad(z.addzername(i), 20) + fmt::count_field(z.iaddzer(1, i), 6) +
                        fmt::count_field(k, 3));
  if (lines.empty()) return;
  put_par_line("ZEROUT");
  for (const std::string& s : lines) put_par_line(s);
  put_par_line("END");
}

// The pseudo-fixed levels of random effects that a part trait has.
void pseudofix_block(const PartTraits& p) {
  const auto& f = randasfix;
  std::vector<std::string> lines;
  for (int i = 1; i <= f.npsfix; ++i) {
    bool belongs = false;
    for (int k = 1; k <= p.n() && !belongs; ++k)
      for (int j = 1; j <= numbers.nrand(p.q(k)); ++j)
        if (model.random(j, p.q(k)) == f.psfixname(i)) belongs = true;
    if (belongs) lines.push_back(fmt::X(3) + fmt::pad(f.psfixname(i), 20) + fmt::I(f.psfixcode(i), 15));
  }
  if (lines.empty()) return;
  put_par_line("PSEUDOFX" + fmt::real_field(fmt::Real::G, f.psfixfact, 16, 8));
  for (const std::string& s : lines) put_par_line(s);
  put_par_line("END");
}

// The whole file of a part; the header line is the caller's.
void write_sections(const PartTraits& p, const std::string& header) {
  const int n = p.n();
  put_par_line(header);
  if (options.runopar) put_par_line(std::string(fmt::trim(model.runopline)));
  if (options.comment) put_par_line("COMMENT" + fmt::X(2) + std::string(fmt::trim(model.commentline)));
  if (n == 1) {
    put_par_line("ANAL  UNI");
  } else if (n == 2) {
    put_par_line("ANAL  MUV 2");
  } else {
    put_par_line("ANAL  MUV" + fmt::I(n, 4));
  }
  if (options.pedigrees && part_uses_pedigree(one_line_full() ? PartTraits{{p.q(1)}} : p)) wr39_peds();
  wr39_data(p);
  if (one_line_full()) {
    // one model for all traits: the terms of trait 1, without trait numbers
    put_par_line("MODEL EQ");
    model_lines(PartTraits{{p.q(1)}});
  } else if (n <= 2) {
    put_par_line("MODEL");
    model_lines(p);
  } else {
    put_par_line("MODEL");
    put_par_line("# You may need to edit  the MODEL section manually !");
    wr39_covs(p);
    wr39_fixed(p);
    wr39_random(p);
  }
  wr39_traits(p);
  put_par_line("END");
  wr39_varcomps(p);
  if (mmequations.naddzer > 0) wr39_addzer(p);
  if (n <= 2 && randasfix.npsfix > 0) pseudofix_block(p);
}

// ---- the three kinds of run -------------------------------------------------

void univariate_files() {
  if (options.verbose) io::screen(fmt::free("Generate parameter files for univariate analyses "));
  for (int q = 1; q <= numbers.nq; ++q) {
    open_par("uni_" + two_digits(q) + ".par");
    write_sections(PartTraits{{q}}, "# Univariate subset : trait no. " + fmt::I(q, 3));
    io::close_unit(kPar);
  }
}

void bivariate_files() {
  if (options.verbose) io::screen(fmt::free("Generate parameter files for bivariate analyses "));
  io::open_unit(kScript, "run_bivar.sh", io::Mode::Replace);
  const int nq = numbers.nq;
  for (int q1 = 1; q1 <= nq; ++q1) {
    for (int q2 = q1 + 1; q2 <= nq; ++q2) {
      const std::string name = "biv_" + two_digits(q1) + "+" + two_digits(q2) + ".par";
      open_par(name);
      // --batch: a script runs without anyone at the keyboard to answer a pause
      io::write_line(kScript, " zelmor --batch " + name);
      if (options.verbose) io::screen(fmt::free(name));
      write_sections(PartTraits{{q1, q2}}, "# Bivariate subset : traits" + fmt::I(q1, 3) + " and" + fmt::I(q2, 3));
      io::close_unit(kPar);
    }
  }
  io::close_unit(kScript);
}

// stop_batch_without_traits: a run with --batch asks no one: its trait
// no.s come on standard input (a pipe or a file), and where that is a
// terminal, or holds none, the run stops saying how to give them.
[[noreturn]] void stop_batch_without_traits(int n, const char* input) {
  std::string example;
  for (int k = 1; k <= n; ++k) example += (k > 1 ? " " : "") + std::to_string(k);
  const std::string opt = "--subset" + std::to_string(n);
  zlm_stop_lines({fmt::free("SPLITS : " + opt + " reads the", n, "trait no.s of the subset from standard input, which",
                            input),
                  fmt::free("         a run with --batch takes them from a pipe or a file, e.g.:"),
                  fmt::free("         echo " + example + " | zelmor --batch " + opt + " " +
                            std::string(fmt::strip(filenames.parfile))),
                  fmt::free("         or run it without --batch and type them when asked")});
  throw Stop{1, ""};  // not reached
}

// The trait numbers typed on the terminal or given on standard input: n
// integers in free format over as many lines as needed.  Input that is not
// an integer, or its end (as in a run without a terminal), ends the run
// with a message that says so on the screen and in the log.
std::vector<int> typed_traits(int n) {
  std::vector<int> jtr;
  std::string line;
  while (static_cast<int>(jtr.size()) < n) {
    if (!std::getline(std::cin, line)) {
      if (jtr.empty() && options.batchrun) stop_batch_without_traits(n, "holds none");
      zlm_stop_lines({fmt::free("SPLITS : input ended after", static_cast<int>(jtr.size()), "of the", n,
                                "trait no.s for the subset"),
                      fmt::free("         (the trait no.s are read from the terminal or standard input)")});
    }
    io::FreeItems items(line);
    std::string_view tok;
    while (static_cast<int>(jtr.size()) < n && items.next(tok)) {
      int v = 0;
      if (!io::parse_int(tok, v))
        zlm_stop_lines({fmt::free("SPLITS : trait no. for subset cannot be read: \"" + std::string(tok) + "\"")});
      jtr.push_back(v);
    }
  }
  return jtr;
}

// chosen_subset: the terminal dialogue and the file of one subset of n
// traits in the order typed.
void chosen_subset(int n) {
  // check inputs
  const int nq = numbers.nq;
  if (n < 1 || n > nq || n > 99) zlm_stop_lines({fmt::free("SPLITS : Invalid option for subsets:", n)});
  // a batch run has no one to answer at a terminal: it would wait there
  // for good, so it reads none
  if (options.batchrun && ::isatty(STDIN_FILENO)) stop_batch_without_traits(n, "is a terminal");

  // set up: the traits, each once and each a trait of the analysis
  io::screen(fmt::free("Want to write out parameter file for subset of" + fmt::I(n, 3) + " traits"));
  io::screen(fmt::free("Give (running) trait no.s"));
  io::flush_screen();
  const std::vector<int> jtr = typed_traits(n);
  for (std::size_t k = 0; k < jtr.size(); ++k) {
    if (jtr[k] < 1 || jtr[k] > nq) {
      errl_set(1, fmt::free("SPLITS : Invalid trait no. for subset:", jtr[k]));
      errl_set(2, fmt::free("         Trait no.s must lie between 1 and", nq));
      write_errlines(1, 2, true);
    }
    for (std::size_t l = 0; l < k; ++l) {
      if (jtr[l] == jtr[k]) {
        errl_set(1, fmt::free("SPLITS : Trait no. given twice for subset:", jtr[k]));
        write_errlines(1, 1, true);
      }
    }
  }
  io::screen(fmt::free("Traits selected:"));
  for (int k = 1; k <= n; ++k) {
    const int q = jtr[static_cast<std::size_t>(k - 1)];
    io::screen(fmt::I(k, 3) + fmt::X(2) + fmt::pad(model.trait(q), 20) + fmt::I(q, 3));
  }

  // write
  std::string name = "subset_", header = "# Multivariate subset : trait no.s ";
  for (int k = 0; k < n; ++k) {
    const int q = jtr[static_cast<std::size_t>(k)];
    if (k > 0) name += '+';
    name += two_digits(q);
    header += fmt::I(q, 3);
  }
  name += ".par";
  open_par(name);
  write_sections(PartTraits{jtr}, header);
  io::close_unit(kPar);
}

}  // namespace

void split_analyses() {
  // check inputs
  check_part_model(PartRoute::Subsets);
  errl_set(1, fmt::free("Run to set up parameter file(s) for subsets of traits only"));
  write_errlines(1, 1, false);

  // write: nothing to split ends the run as normally as the files would
  const int nq = numbers.nq, size = model.subset_type;
  if (size == 1) {
    if (nq < 2) return;
    univariate_files();
  } else if (size == 2) {
    if (nq < 3) return;
    bivariate_files();
  } else {
    chosen_subset(size);
  }
  io::screen(fmt::free("Parameter file(s) for analyses of subsets have been set up "));
  io::screen(fmt::free("-- Check them before running them: each carries the data layout, the model, the starting values,"));
  io::screen(fmt::free("   ZEROUT and PSEUDOFIX of its traits, and the PEDIGREE line without its options (+SEX, +INBR,"));
  io::screen(fmt::free("   +GGRP); add what else its traits need (SPECIAL, SE+, FIXVAR, PEDIGREE options, and the SUBJ"));
  io::screen(fmt::free("   line or MODEL lines that a comment line in the file asks for)"));
}

}  // namespace zl

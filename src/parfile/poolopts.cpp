// The POOL block: read in every run, interpreted only in a run that
// combines the estimates of part analyses (--pool, --itsum).  It chooses
// the pseudo design of pooling, the penalty with its tuning factors, the
// eigenvalue floor, the convergence criterion, a single file of part
// estimates, and declares a minimal parameter file.
#include "parfile/poolopts.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "parfile/blocks.h"
#include "state/eigendec.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"
#include "state/penalties.h"
#include "state/plpool.h"

namespace zl {

void set_pseucov() {
  // set up
  auto& pp = plpool;
  pp.nff = static_cast<int>(static_cast<std::int64_t>(pp.nfam) * (pp.nfam + 1) / 2);

  // write: every column the identity
  pp.pseucov.alloc("pseucov", 1, pp.nff, 0, numbers.krand, 0.0);
  for (int k = 0; k <= numbers.krand; ++k)
    for (int i = 1; i <= pp.nfam; ++i) pp.pseucov(ihmii(i, pp.nfam), k) = 1.0;
}

void check_pool_memory(const std::string& what, double bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  const double have = pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
  if (have <= 0.0 || bytes <= have) return;
  auto gb = [](double b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GB", b / 1073741824.0);
    return std::string(buf);
  };
  zlm_stop_lines({fmt::free("Error: " + what + " is too large for this machine"),
                  fmt::free("  ... it needs " + gb(bytes) + " of memory, the machine has " + gb(have))});
}

void check_pseucov() {
  // set up
  const int nfam = plpool.nfam;
  std::vector<double> eig(static_cast<std::size_t>(nfam)), vv(static_cast<std::size_t>(nfam) * nfam);

  // compute: the smallest eigenvalue of each effect's matrix
  for (int k = 1; k <= numbers.krand; ++k) {
    double es = 0.0;
    int ineg = 0;
    if (const EigStatus est =
            eigem(plpool.pseucov.ptr(1, k), eig.data(), numbers.zero, numbers.eigzer, es, nfam, vv.data(), nfam, ineg);
        est != EigStatus::Ok)
      eigem_stop(est, nfam);
    const double smallest = eig[static_cast<std::size_t>(nfam - 1)];
    if (smallest >= -numbers.eigzer) continue;
    std::string l = fmt::free(nfam);
    for (double e : eig) l += " " + fmt::free_item(e);
    io::screen(l);
    zlm_stop_lines({fmt::free("Invalid: Pseudo family covariance matrix ", k,
                              " \"" + std::string(fmt::trim(model.krandom(k))) + "\""),
                    fmt::free("  -> smallest eigenvalue =", smallest)});
  }
}

namespace parfile {

namespace {

enum class Design { Phs, Hfs, Usr, Builtin };

// The first n free-format integers of s; false when fewer can be read.
bool free_ints(std::string_view s, int n, int* v) {
  io::FreeItems it(s);
  std::string_view tok;
  for (int i = 0; i < n; ++i)
    if (!it.next(tok) || !io::parse_int(tok, v[i])) return false;
  return true;
}

// rest_ends: s held `used` numbers that were read; another word of it has
// no place (where: the place after them).
void rest_ends(ParReader& r, std::string_view s, int used, std::string_view where) {
  io::FreeItems it(s);
  std::string_view tok;
  for (int i = 0; i < used; ++i) it.next(tok);
  if (it.next(tok) && tok.front() != parameters.cmtsymbol) r.unplaced(tok, where);
}

[[noreturn]] void too_few(const char* what, int n) {
  zlm_stop_lines({fmt::free(std::string("No. of pseudo ") + what + " must be at least 2"),
                  fmt::free("  .... number found =", n)});
}

// ---- code lines -------------------------------------------------------------------

// pool_covcodes: one code line per random effect: the effect code (DIRADD,
// MATADD, MATPE, as far as the design accepts it) and the effect's name.
// Every effect is named once and every role given once: a design that
// left an effect out, or named one twice, would count another matrix twice
// in the family sum or drop one unnoticed.
void pool_covcodes(ParReader& r, Design d) {
  // set up
  const int krand = numbers.krand;
  auto& pp = plpool;
  pp.kovcode.alloc("kovcode", 1, krand, "");
  std::vector<char> named(static_cast<std::size_t>(krand) + 1, 0);

  // compute
  for (int line = 1; line <= krand; ++line) {
    r.conti_line();
    const std::string code = upper(r.item());
    r.next_var();
    if (!r.has_item() || r.i2 > 87) r.rdpar_err("POOL - line too short?");
    const std::string name = cut(r.item(), kNameLen);
    r.line_ends("after the random effect of a code line", "a code line holds the code and the random effect");
    int k = 0;
    for (int j = 1; j <= krand && k == 0; ++j)
      if (same_name(model.krandom(j), name)) k = j;
    if (k == 0) r.rdpar_err("POOL - no random effect of the name \"" + name + "\"");
    if (named[static_cast<std::size_t>(k)]) r.rdpar_err("POOL - random effect \"" + name + "\" given a code twice");
    named[static_cast<std::size_t>(k)] = 1;

    // the code, as far as the design accepts it
    int* role = nullptr;
    const char* opt = nullptr;
    if (code.compare(0, 6, "DIRADD") == 0) {
      role = &pp.igen;
      opt = "NRM";
    } else if (d != Design::Phs && code.compare(0, 5, "MATPE") == 0) {
      role = &pp.icsq;
      opt = "IDE";
    } else if (d == Design::Builtin && code.compare(0, 6, "MATADD") == 0) {
      role = &pp.imat;
      opt = "NRM";
    }
    if (!role) {
      const char* expect = d == Design::Phs   ? "  -> expect: DIRADD"
                           : d == Design::Hfs ? "  -> expect: DIRADD or MATPE "
                                              : "  -> expect: DIRADD, MATADD or MATPE";
      errl_set(1, fmt::free("Invalid option: defining pseudo family structure"));
      errl_set(2, fmt::free(expect));
      errl_set(3, r.message_line());
      int n = 3;
      if (options.minpar) errl_set(++n, fmt::free("fot \"MINPAR\" codes are needed even for PHS & HFS!"));
      write_errlines(1, n, true);
    }
    if (*role >= 1) r.rdpar_err("POOL - code " + code + " given twice");
    *role = k;
    pp.kovcode(k) = opt;
  }
}

// ---- PSEUPED ------------------------------------------------------------------------

// The largest user-defined family: its half-stored matrix of nfam (nfam
// + 1) / 2 coefficients and the order of the family matrices stay within
// the 32-bit counts of the pooled likelihood.
constexpr int kMaxFamily = 46340;

// The coefficients of a user-defined family: per random effect nff values
// of its half-stored matrix, from a new line (after an optional label
// line), going on over lines.  They are collected as they are read, so a
// size the lines do not fill ends at the first missing value, before the
// matrices of that size are made.
std::vector<std::vector<double>> usr_coefficients(ParReader& r, std::int64_t nff) {
  std::vector<std::vector<double>> coef(static_cast<std::size_t>(numbers.krand));
  for (int k = 1; k <= numbers.krand; ++k) {
    if (r.get_pline() != 0) r.rdpar_err("POOL block not complete ?");
    r.first_item();
    if (!is_digit(r.c(r.i1))) r.conti_line();
    auto& c = coef[static_cast<std::size_t>(k - 1)];
    for (std::int64_t i = 1; i <= nff; ++i) {
      r.value_item();
      double x = 0.0;
      if (!io::parse_real(r.item(), x)) {
        zlm_stop_lines({fmt::free("Error reading coefficients for pseudo family structure"),
                        fmt::free("  Random effect no. =", k), fmt::free("  Coefficient no.   =", i),
                        fmt::free("  ... a family of", plpool.nfam, "members has", nff, "coefficients per effect")});
      }
      c.push_back(x);
      r.next_var();
    }
    if (!r.at_end())
      r.unplaced(r.item(), "after the last of the " + std::to_string(nff) + " coefficients of random effect " +
                               std::to_string(k));
  }
  return coef;
}

// A user-defined family of nfam members: its coefficient matrices (one per
// matrix of the model) and the eigenvalue test of check_pseucov must fit
// in memory.
void check_usr_size(int nfam) {
  const std::string what = "pseudo family size " + std::to_string(nfam);
  if (nfam > kMaxFamily)
    zlm_stop_lines({fmt::free("Error: " + what + " is too large"), fmt::free("  ... at most", kMaxFamily, "members")});
  const double n = nfam, nff = n * (n + 1) / 2;
  check_pool_memory(what, 8.0 * (2.0 * nff * (numbers.krand + 1) + n * n));
}

// The families of a design: a count below 1 leaves the pooled likelihood
// without a single family, so no estimate would follow from the parts.
void check_families(int lsire, const ParReader& r) {
  if (lsire < 1)
    zlm_stop_lines({fmt::free("No. of pseudo families must be at least 1"), fmt::free("  .... number found =", lsire),
                    r.message_line()});
}

void pseuped_line(ParReader& r) {
  // check inputs
  const int krand = numbers.krand;
  if (krand == 0) zlm_stop_lines({fmt::free("PSEUPED option invalid if no RE fitted"), r.message_line()});
  auto& pp = plpool;
  if (pp.kqvec.allocated())
    zlm_stop_at({fmt::free("Parameter file \"" + std::string(fmt::trim(filenames.parfile)) + "\", line",
                           r.record_no(), ": PSEUPED given a second time"),
                 r.message_line()},
                "alloc kqvec");

  // set up
  r.next_var();
  const std::string code = upper(r.cols(r.i1, r.i1 + 2));
  const std::string rest = r.has_item() ? r.cols(r.i2, kLineLen) : std::string();
  const bool numbers_given = !fmt::strip(rest).empty();
  pp.lsire = pp.ldam = pp.lpro = 1;
  pp.nfam = -1;
  pp.ires = 0;
  pp.igen = pp.icsq = pp.imat = -1;
  pp.kqvec.alloc("kqvec", 0, krand, 0);

  // compute: by the design code
  if (code == "PHS") {
    pp.pseudoped = "pathalf";
    int v[2] = {10, 4};
    if (numbers_given && !free_ints(rest, 2, v))
      zlm_stop_lines({fmt::free("Error reading no. of pseudo sires & progeny"), r.message_line()});
    rest_ends(r, rest, 2, "after the numbers of pseudo sires and progeny");
    pp.lsire = v[0];
    pp.lpro = v[1];
    if (pp.lsire < 2) too_few("sires", pp.lsire);
    if (pp.lpro < 2) too_few("progeny", pp.lpro);
    if (options.minpar) pool_covcodes(r, Design::Phs);
  } else if (code == "HFS") {
    pp.pseudoped = "fullsib";
    int v[3] = {10, 5, 4};
    if (numbers_given && !free_ints(rest, 3, v))
      zlm_stop_lines({fmt::free("Error reading no. of pseudo sires & dams"), r.message_line()});
    rest_ends(r, rest, 3, "after the numbers of pseudo sires, dams and progeny");
    pp.lsire = v[0];
    pp.ldam = v[1];
    pp.lpro = v[2];
    if (pp.lsire < 2) too_few("sires", pp.lsire);
    if (pp.ldam < 2) too_few("dams", pp.ldam);
    if (pp.lpro < 2) too_few("progeny", pp.lpro);
    if (options.minpar) pool_covcodes(r, Design::Hfs);
  } else if (code == "USR") {
    pp.pseudoped = "userdef";
    int v[2] = {0, 1};
    int used = 2;
    if (!free_ints(rest, 2, v)) {
      v[1] = 1;
      used = 1;
      if (!free_ints(rest, 1, v)) zlm_stop_lines({fmt::free("Error reading pseudo family size")});
    }
    rest_ends(r, rest, used, "after the family size and the number of families");
    pp.nfam = v[0];
    pp.lsire = v[1];
    if (pp.nfam < 2) zlm_stop_lines({fmt::free("Error pseudo family size too small")});
    check_families(pp.lsire, r);
    check_usr_size(pp.nfam);
    const std::vector<std::vector<double>> coef =
        usr_coefficients(r, static_cast<std::int64_t>(pp.nfam) * (pp.nfam + 1) / 2);
    set_pseucov();
    for (int k = 1; k <= krand; ++k) {
      const auto& c = coef[static_cast<std::size_t>(k - 1)];
      std::copy(c.begin(), c.end(), pp.pseucov.ptr(1, k));
      pp.kqvec(k) = k;
    }
    check_pseucov();
    io::screen(fmt::free("user specified pseudo=pedigree structure"));
  } else if (code == "F7M" || code == "BON" || code == "F11" || code == "F17") {
    pp.pseudoped = code == "F7M" ? "family7" : code == "BON" ? "bondari" : code == "F11" ? "famil11" : "famil17";
    pp.nfam = code == "F7M" ? 7 : code == "BON" ? 8 : code == "F11" ? 11 : 17;
    const bool counted = free_ints(rest, 1, &pp.lsire);
    if (!counted) pp.lsire = 1;
    rest_ends(r, rest, counted ? 1 : 0, "after the design of the pseudo pedigree");
    check_families(pp.lsire, r);
    set_pseucov();
    pool_covcodes(r, Design::Builtin);
    pp.pseuped_inbuilt = true;
  } else {
    zlm_stop_lines({fmt::free("Invalid option for pseudo pedigree structure: " + code), r.message_line(),
                    fmt::free("  ... allowed are: PHS, HFS, USR")});
  }

  // write
  pp.pseuped_set = true;
  io::screen(fmt::free("pseudoped " + pp.pseudoped, pp.lsire, pp.ldam, pp.lpro, pp.nfam));
}

// ---- PENALTY --------------------------------------------------------------------------

// The tuning factors after the penalty kind: one positive factor, or -n
// announcing n factors on the next line.  Every factor must be positive:
// a factor of 0 or below would be the unpenalised run again, or a
// likelihood that rewards the penalty.
void pool_factors(ParReader& r, std::string_view rest) {
  auto& p = penalties;
  if (p.ptvec.allocated())
    zlm_stop_at({fmt::free("Parameter file \"" + std::string(fmt::trim(filenames.parfile)) + "\", line",
                           r.record_no(), ": tuning factors given a second time"),
                 r.message_line()},
                "all ptvec");
  if (!io::read_real(rest, p.ptune)) zlm_stop_lines({fmt::free("Penalty: failed to read tuning factor"), r.message_line()});
  rest_ends(r, rest, 1, "after the tuning factor of the POOL penalty");
  auto not_positive = [&r](double x) {
    zlm_stop_lines({fmt::free("Penalty: tuning factor must be positive", x), r.message_line()});
  };
  if (p.ptune < 0.0 && p.ptune == std::floor(p.ptune)) {
    // The values are read before the table is made, so a count far beyond
    // the values given ends at the missing values, not in an allocation.
    std::vector<double> v;
    const double n = -p.ptune;
    const bool read = n <= INT_MAX && r.get_pline() == 0 && free_reals(r.cols(1, kLineLen), v, static_cast<std::size_t>(n));
    if (!read) zlm_stop_lines({fmt::free("Penalty: failed to read *all* tuning factors"), r.message_line()});
    rest_ends(r, r.cols(1, kLineLen), static_cast<int>(n), "after the last of the tuning factors");
    for (double x : v)
      if (!(x > 0.0)) not_positive(x);
    p.npenal = static_cast<int>(v.size());
    p.ptvec.alloc("ptvec", 0, p.npenal, 0.0);
    for (int i = 1; i <= p.npenal; ++i) p.ptvec(i) = v[static_cast<std::size_t>(i - 1)];
    return;
  }
  if (!(p.ptune > 0.0)) not_positive(p.ptune);
  p.ptvec.alloc("ptvec", 0, 1, 0.0);
  p.ptvec(1) = p.ptune;
  p.npenal = 1;
}

// A tuning factor starts with a digit, a point, or a sign before either.
bool starts_number(const ParReader& r) {
  char a = r.c(r.i1), b = r.c(r.i1 + 1);
  auto num = [](char x) { return is_digit(x) || x == '.'; };
  return num(a) || ((a == '-' || a == '+') && num(b));
}

void penalty_line(ParReader& r) {
  // check inputs: the kind
  r.next_var();
  if (!r.has_item() || r.i2 - r.i1 < 4)
    zlm_stop_lines({fmt::free("PENALTY - Line too short to read penalty form"), r.message_line()});
  auto& p = penalties;
  options.penalize = true;
  p.no_canon = true;
  const std::string kind = upper(r.cols(r.i1, r.i1 + 4));

  // compute: kind and form, or kind and the optional word
  if (kind == "CANEI") {
    p.penchoice = "CANEIG";
    r.next_var();
    const std::string f = r.has_item() ? upper(r.cols(r.i1, r.i1 + 2)) : "   ";
    if (f == "ORG") {
      p.pen_form = "ORIGINAL";
      p.bothlogs = false;
    } else if (f == "LOG") {
      p.pen_form = "LOGARITH";
      p.bothlogs = true;
    } else {
      zlm_stop_lines({fmt::free("Penalty type for can. eigenvalues unknown: \"" + f + "\""), r.message_line()});
    }
  } else if (kind == "COVAR" || kind == "CORRE") {
    p.penchoice = kind == "COVAR" ? "COVARM" : "CORREL";
    plpool.make_pentarget = false;
    int kind_end = r.i2;
    r.next_var();
    if (!r.at_end() && !starts_number(r)) {
      if (upper(r.item()).rfind("MAKETAR", 0) != 0)
        r.unplaced(r.item(), "after the penalty kind", "PENALTY COVARM or CORREL [MAKETAR] factor");
      if (numbers.krand < 1) zlm_stop_lines({fmt::free("Option MAKETAR for model w/out RE fitted is nonsense")});
      plpool.make_pentarget = true;
    } else {
      r.i2 = kind_end;
    }
  } else {
    zlm_stop_lines({fmt::free("Choice of penalty: invalid option " + kind), r.message_line()});
  }

  // compute: the tuning factors after the last item taken
  pool_factors(r, r.cols(r.i2, kLineLen));
}

// ---- SMALL, DELTAL, SINGLE, MINPAR ----------------------------------------------

void small_line(ParReader& r) {
  double x = 0.0;
  if (!io::read_real(r.cols(r.i2, kLineLen), x))
    zlm_stop_lines({fmt::free("Error: reading limit for smallest eigenvalue"), r.message_line()});
  rest_ends(r, r.cols(r.i2, kLineLen), 1, "after the value of SMALL");
  if (x > 1.0) zlm_stop_lines({fmt::free("Error: limitfor smallest eigenvalue > 1"), r.message_line()});
  plpool.part_small = x;
}

void deltal_line(ParReader& r) {
  double x = 0.0;
  if (!io::read_real(r.cols(r.i2, kLineLen), x))
    zlm_stop_lines({fmt::free("Error: reading convergence criterion \"DeltaL\""), r.message_line()});
  rest_ends(r, r.cols(r.i2, kLineLen), 1, "after the value of DELTAL");
  if (x > 0.01) {
    errl_set(1, fmt::free("Warning: convergence criterion\"DeltaL\" too large?"));
    errl_set(2, r.message_line());
    write_errlines(1, 2, false);
  }
  plpool.part_deltal = x;
}

void single_line(ParReader& r) {
  r.next_var();
  if (!r.has_item() || r.i2 > 87) zlm_stop_lines({fmt::free("Error: reading name of SINGLE input file"), r.message_line()});
  filenames.part_sinfile = r.file_name();
  r.line_ends("after the name of the SINGLE file");
  plpool.part_singlin = true;
  io::screen(fmt::free("Expect to read part estimates from single file \"" + filenames.part_sinfile + "\""));
}

// MINPAR: the model arrays a MODEL block would have made, for the traits
// of the analysis line and the random effects of the VARIANCE blocks.
void minpar_line(bool first_line) {
  // check inputs
  if (!first_line)
    zlm_stop_lines({fmt::free("\"Minimum\" parameter file option must be given"),
                    fmt::free(" as the *first* option in the POOL block")});
  io::screen(fmt::free("\"Minimum\" parameter file option found"));
  options.minpar = true;

  // write
  const int krand = numbers.krand, nq = numbers.nq, mrand = numbers.mrand;
  model.kranno.alloc("kranno", 1, krand, 1, nq, 0);
  model.nranno.alloc("nranno", 1, mrand, 1, nq, 0);
  model.mark_sigam.alloc("marksiga", 1, mrand, 1, nq, -1);
  model.nnq.alloc("nnq", 1, krand, 0);
  model.ksigam.alloc("ksigam", 1, krand + 2, 0);
  model.kqrun.alloc("kqrun", 1, 2 * nq, 0, krand + 2, 0);
  for (int k = 0; k <= krand; ++k)
    for (int q = 1; q <= nq; ++q) model.kqrun(q, k) = q;
  model.semiprnd.alloc("semiprnd", 1, krand, 0);
  model.semipno.alloc("semipno", 1, krand, 0);
  model.kovrnd.alloc("kovrnd", 1, krand, "IDE");
  model.trait.alloc("trait", 1, nq, "");
  for (int q = 1; q <= nq; ++q) model.trait(q) = "trait" + std::to_string(q);
}

}  // namespace

void get_poolopts(ParReader& r) {
  // check inputs
  const bool pooling = options.poolcovs;
  if (pooling && upper(r.cols(1, 4)) != "POOL") r.rdpar_err("Invalid descriptor !");

  // set up: the defaults of every run
  r.capital = false;
  r.blockmode = true;
  plpool.pseuped_inbuilt = false;
  plpool.part_singlin = false;
  penalties.npenal = 0;
  plpool.part_small = numbers.small;
  plpool.part_deltal = 5e-5;

  // compute: up to and including the END line.  A missing END would pass
  // over the rest of the file unnoticed, so it is an error in every run.
  bool first_line = true;
  for (;;) {
    if (r.get_pline() != 0) r.rdpar_err("POOL block not complete ?");
    if (r.cols(1, 3) == "END") break;
    if (pooling) {
      io::screen(fmt::free(std::string(fmt::trim(r.pline))));
      pool_option(r, first_line);
    }
    first_line = false;
  }

  // check inputs: a pooling file without a model must say it is minimal
  if (!r.model_set && !options.minpar) {
    zlm_stop_lines({fmt::free("Error: Model not set but no \"MINPAR\" option")});
  }
}

void pool_option(ParReader& r, bool first_line) {
  // set up: the keyword is the first item, and selects an entry when it
  // begins with it
  r.first_item();
  const std::string key = upper(cut(r.item(), kNameLen));
  auto is = [&key](const char* k) { return key.rfind(k, 0) == 0; };

  // compute
  if (is("PSEUPED")) {
    pseuped_line(r);
  } else if (is("PENALTY")) {
    penalty_line(r);
  } else if (is("SMALL")) {
    small_line(r);
  } else if (is("DELTAL")) {
    deltal_line(r);
  } else if (is("SINGLE")) {
    single_line(r);
  } else if (is("MINPAR")) {
    r.line_ends("after MINPAR", "MINPAR stands alone");
    minpar_line(first_line);
  } else {
    r.rdpar_err("Invalid descriptor found !");
  }
}

}  // namespace parfile

}  // namespace zl

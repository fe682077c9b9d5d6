#include "solvers/snappy.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/covpoint.h"
#include "covariance/randomvars.h"
#include "covariance/residualvars.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/textin.h"
#include "io/units.h"
#include "mmm/buildmmm.h"
#include "mmm/factmmm.h"
#include "mmm/weights.h"
#include "recode/recfiles.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars_record.h"
#include "state/snp_analyses.h"
#include "state/sparse.h"
#include "state/weightedanal.h"

namespace zl {

// ---- kernels ---------------------------------------------------------------------

SnpFit snp_absorb(std::int64_t n1, int nn, const double* y1, const double* t1, const double* x22,
                  const double* r2, double zero) {
  // set up: S = x22 - T1'T1 (lower triangle) and r2 - T1'y1
  const int ni = static_cast<int>(n1);
  auto tt = [&](int a, int b) {
    double s = 0.0;
    const double* ta = t1 + static_cast<std::int64_t>(a) * n1;
    const double* tb = t1 + static_cast<std::int64_t>(b) * n1;
    for (int r = 0; r < ni; ++r) s += ta[r] * tb[r];
    return s;
  };
  std::vector<double> s(static_cast<std::size_t>(nn) * nn, 0.0), rr(static_cast<std::size_t>(nn));
  for (int a = 0; a < nn; ++a) {
    for (int b = 0; b <= a; ++b) s[static_cast<std::size_t>(a + b * nn)] = x22[a + b * nn] - tt(a, b);
    double ty = 0.0;
    const double* ta = t1 + static_cast<std::int64_t>(a) * n1;
    for (int r = 0; r < ni; ++r) ty += ta[r] * y1[r];
    rr[static_cast<std::size_t>(a)] = r2[a] - ty;
  }
  SnpFit fit;
  fit.u.assign(static_cast<std::size_t>(nn), 0.0);
  fit.se.assign(static_cast<std::size_t>(nn), 0.0);
  fit.t.assign(static_cast<std::size_t>(nn), 0.0);

  // compute: one equation
  if (nn == 1) {
    fit.s = s[0];
    if (!(std::abs(fit.s) > zero) || fit.s < 0.0) {
      fit.singular = true;
      return fit;
    }
    const double w = 1.0 / fit.s;
    fit.u[0] = rr[0] * w;
    fit.se[0] = std::sqrt(w);
    fit.t[0] = fit.u[0] / fit.se[0];
    return fit;
  }

  // compute: several, through the generalised inverse of S
  std::vector<double> www(static_cast<std::size_t>(nn) * (nn + 1) / 2), hh(static_cast<std::size_t>(nn) * nn);
  std::size_t p = 0;
  for (int a = 0; a < nn; ++a)
    for (int b = a; b < nn; ++b) www[p++] = s[static_cast<std::size_t>(b + a * nn)];
  double det = 0.0;
  int nrank = 0;
  dxjxhf(www.data(), det, zero, nrank, nn, false);
  half2full(www.data(), hh.data(), nn, nn);
  for (int k = 0; k < nn; ++k) {
    double u = 0.0;
    for (int m = 0; m < nn; ++m) u += rr[static_cast<std::size_t>(m)] * hh[static_cast<std::size_t>(m + k * nn)];
    const double v = hh[static_cast<std::size_t>(k + k * nn)];
    fit.u[static_cast<std::size_t>(k)] = u;
    if (v > 0.0) {
      fit.se[static_cast<std::size_t>(k)] = std::sqrt(v);
      fit.t[static_cast<std::size_t>(k)] = u / std::sqrt(v);
    } else {
      fit.se[static_cast<std::size_t>(k)] = v;
    }
  }
  return fit;
}

CountLine snp_counts(std::string_view line, std::int64_t nsub, std::int32_t* counts) {
  // set up: what follows the last count is no part of the line
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  CountLine c;
  if (line.empty()) {
    c.fault = CountLine::Fault::Blank;
    return c;
  }
  // compute: one pass, one digit a subject
  const auto n = static_cast<std::int64_t>(line.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const char ch = line[static_cast<std::size_t>(i)];
    if (ch >= '0' && ch <= '2') {
      if (i < nsub) counts[i] = ch - '0';
    } else {
      c.fault = ch >= '3' && ch <= '9' ? CountLine::Fault::NotACount : CountLine::Fault::NoDigit;
      c.column = i + 1;
      return c;
    }
  }
  if (n != nsub) {
    c.fault = n < nsub ? CountLine::Fault::Short : CountLine::Fault::Long;
    c.digits = n;
  }
  return c;
}

std::string count_fault(const CountLine& c, std::string_view line, std::int64_t nsub) {
  const std::string need = std::to_string(nsub) + (nsub == 1 ? " subject needs one" : " subjects need one each");
  const std::string at = " at column " + std::to_string(c.column);
  const char ch = c.column > 0 ? line[static_cast<std::size_t>(c.column - 1)] : ' ';
  switch (c.fault) {
    case CountLine::Fault::None:
      return {};
    case CountLine::Fault::Blank:
      return "a blank line where " + std::to_string(nsub) +
             (nsub == 1 ? " subject needs a digit" : " subjects need a digit each");
    case CountLine::Fault::Short:
    case CountLine::Fault::Long:
      return std::to_string(c.digits) + (c.digits == 1 ? " digit where " : " digits where ") + need;
    case CountLine::Fault::NotACount:
      return std::string(1, ch) + at + " is not a count of 0, 1 or 2";
    case CountLine::Fault::NoDigit:
      if (ch == ' ' || ch == '\t')
        return std::string(ch == ' ' ? "a blank" : "a tab") + at +
               ": the counts stand in consecutive columns, without blanks";
      if (const std::string odd = odd_char(line, static_cast<std::size_t>(c.column - 1)); !odd.empty())
        return odd + at + ", not a count of 0, 1 or 2";
      return "\"" + std::string(1, ch) + "\"" + at + " is not a count of 0, 1 or 2";
  }
  return {};
}

// ---- the SNP rows ----------------------------------------------------------------

namespace {

// The offset of the covariable equations: covariable j is equation j + o.
int cov_offset() { return mudmap.cv_start11 + mmequations.cv_minus; }

// The centred counts of the current subject into the SNP covariables'
// positions of its record columns.
void snp_values(std::int64_t isub, DataVecs& d) {
  auto& snp = snp_analyses;
  for (int k = 1; k <= d.kobs; ++k) {
    const int q = d.ynq(k);
    for (int i = 1; i <= snp.nqtl; ++i) {
      const int p = snp.qtleff(q, i);
      const float x = static_cast<float>(snp.iqtl(isub, i) - snp.qtlmean(i));
      int n = 0;
      for (int j = 1; j <= numbers.ncov(q); ++j) {
        if (fmt::trim(mudmap.cv_type(j, q)) != "POL") {
          io::screen(fmt::free("qtl covariable which is not polynomial"));
          zlm_notyet();
        }
        if (model.nreg0(j, q) == 0) ++n;
        float xe = 1.0f;
        for (int e = 1; e <= std::abs(model.nreg(j, q)); ++e) {
          ++n;
          xe *= x;
          if (j == p) d.xcov(n, k) = static_cast<double>(xe);
        }
      }
    }
  }
}

}  // namespace

void build_mmm_part() {
  // set up
  auto& snp = snp_analyses;
  auto& sp = sparse;
  const std::int64_t n1 = snp.nsrow1, n2 = snp.nsrow2, nsub = numbers.nsubject;
  snp.xdense.fill(0.0);
  for (std::int64_t r = n1 + 1; r <= n2; ++r) sp.xrhs(r) = 0.0;
  sp.xhx.fill(0.0);
  setup_recdata(io::kRecRecords, io::kRecEquations, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  for (int i = 1; i <= snp.nqtl; ++i) {
    std::int64_t sum = 0;
    for (std::int64_t s = 1; s <= nsub; ++s) sum += snp.iqtl(s, i);
    snp.qtlmean(i) = static_cast<double>(sum) / static_cast<double>(nsub);
  }
  if (options.details) io::screen(fmt::free("start mmm_data_muv_part"));

  // set up: the record routines write y'R^-1 y to a diagonal of their own
  // and nothing of the factor
  RecordChain rc = record_chain();
  Arr1<double> ypy_dia("ypy_dia", 1, numbers.nsrow, 0.0);
  MmmStore s = rows_store(numbers.nsrow, ypy_dia);
  RecordWork w;
  w.alloc(numbers.maxnr, numbers.lim1);
  auto& d = datavecs;

  // compute: subject by subject, the SNP values in place of the subject's
  // covariables, then its level equations with the SNP covariables
  reset_own_invalid();
  muv_record_pass(
      0, rc, s, w,
      [&] {
        for (int i = 1; i <= d.nr; ++i) {
          const std::int32_t r = d.jvec(i);
          if (r <= 0) continue;
          for (int c = 1; c <= rc.lim1; ++c) {
            const double v = w.qhq(c, i);
            if (v == 0.0) continue;
            const std::int32_t rcv = orders.ieqnew(c + rc.cv_minus);
            if (rcv > n1) snp.xdense(r, rcv) += v;
          }
        }
        return true;
      },
      [&](std::int64_t isub) { snp_values(isub, d); });
  stop_own_rank();
  close_recunit(io::kRecRecords);
  close_recunit(io::kRecEquations);
  w.release();

  // compute: the SNP equations with each other and with the other
  // covariables, from their gathered cross-products
  const int o = cov_offset(), lim1 = numbers.lim1;
  std::vector<char> is_snp(static_cast<std::size_t>(lim1) + 1, 0);
  for (int k = 1; k <= snp.mskip; ++k) is_snp[static_cast<std::size_t>(snp.qtlskip(k))] = 1;
  for (int k = 1; k <= snp.mskip; ++k) {
    const std::int32_t rk = orders.ieqnew(k + o), ck = snp.qtlskip(k);
    if (rk <= 0) continue;
    snp.xdense(rk, rk) = sp.xhx(ck, ck);
    for (int l = k + 1; l <= snp.mskip; ++l) {
      const std::int32_t rl = orders.ieqnew(l + o);
      if (rl > 0) snp.xdense(rl, rk) = sp.xhx(ck, snp.qtlskip(l));
    }
    for (int j = 1; j <= lim1; ++j) {
      if (is_snp[static_cast<std::size_t>(j)]) continue;
      const std::int32_t rj = orders.ieqnew(j + o);
      if (rj > 0) snp.xdense(rj, rk) = sp.xhx(std::min<int>(j, ck), std::max<int>(j, ck));
    }
  }
  deall_recdata();
}

// ---- the run -----------------------------------------------------------------------

void check_snap_layout() {
  // The allele counts of "QTLAllels.dat" follow the subjects in the order
  // of the data file, and the run makes sure no data line was left out of
  // that order by counting each line as one record used.  A line that
  // holds every trait is several records: nothing can be counted, and the
  // run would only stop after the whole set-up.
  if (numbers.nq <= 1 || !one_line_records()) return;
  zlm_stop_lines(
      {fmt::free("***** ERROR in run option \"--snap\" : the data file holds all traits on one line (\"MODEL EQ\")"),
       fmt::free("      ... --snap takes one line per trait and record, its trait number first: the allele"),
       fmt::free("      counts of \"QTLAllels.dat\" follow the subjects in the order of the data file, and"),
       fmt::free("      that no record was left out of that order is checked by counting one record a line")});
}

namespace {

const char* const kAllels = "QTLAllels.dat";
const char* const kSolutions = "QTLSolutions.dat";

[[noreturn]] void stop_two_lines(const std::string& a, const std::string& b) { zlm_stop_lines({fmt::free(a), fmt::free(b)}); }

// The checks before anything is assembled.
void check_snap() {
  auto& snp = snp_analyses;
  // without a SNP covariable the loop over the SNPs would read nothing
  if (snp.nqtl <= 0 || snp.mskip <= 0)
    stop_two_lines("***** ERROR in run option \"--snap\" : no \"QTLEFF\" line in the parameter file",
           "      ... the SNP covariables are named on \"QTLEFF\" lines of the SPECIAL block");
  if (geneticgroups.gengroups)
    stop_two_lines("***** ERROR in run option \"--snap\" : genetic groups are not implemented for SNP regression",
           "      ... their equations would take no part in the SNP rows");
  if (options.weighted && weightedanal.weigh_type.rfind("design", 0) == 0)
    stop_two_lines("***** ERROR in run option \"--snap\" : weights that rescale the covariables are not implemented",
           "      ... the SNP values would stay unscaled while the other covariables are scaled");

  // the SNP rows must be the last rows, in the order of qtlskip: an order
  // of another run would mix them with the base rows
  bool order_ok = snp.nsrow2 - snp.nsrow1 == snp.mskip;
  for (int k = 1; k <= snp.mskip && order_ok; ++k) {
    const std::int32_t e = snp.qtlskip(k);
    order_ok = e >= 1 && e <= orders.ieqnew.hi() && orders.ieqnew(e) == snp.nsrow1 + k;
  }
  if (!order_ok)
    stop_two_lines("***** ERROR in run option \"--snap\" : the SNP equations are not the last rows of the order",
           "      ... they must follow every equation of the base model");

  snp.mrec = 0;
  for (int q = 1; q <= numbers.nq; ++q) snp.mrec += means.nrec(q);
  if (snp.mrec != datafile.ndatrec) stop_two_lines("Sum of no.s of records /= no. of lines in data file", "");
  if (!std::filesystem::exists(kAllels))
    zlm_stop_lines({fmt::free("Need input file \"QTLAllels.dat\" - this does not seem to exist in this directory!")});
}

// set_snp_rows_aside: the SNP rows n1+1..n2 of the assembled matrix in f
// become an identity block apart from the base model: their elements in
// the base columns, among themselves and in the right-hand-side row are
// set to 0 and their diagonal to 1.  They were assembled with the data
// file's values of the SNP covariables, which only stand in for the
// allele counts; the absorption reads the base rows of the factor alone,
// and those do not depend on the rows after them, so the factor it reads
// is unchanged while placeholders that make the SNP rows singular (equal
// columns of two SNP covariables, values that are all 0 once centred) no
// longer stop the factorisation.
void set_snp_rows_aside(Factor& f, std::int64_t n1, std::int64_t n2) {
  for (std::int64_t j = 1; j <= n2; ++j) {
    const bool snp_column = j > n1;
    double* v = f.xspars.data() + f.val0(j);
    const std::int32_t* rows = f.nzsub.data() + f.sub0(j);
    for (std::int64_t t = 0; t < f.count(j); ++t)
      if (snp_column || (rows[t] > n1 && rows[t] <= n2)) v[t] = 0.0;
    if (snp_column) f.dia(j) = 1.0;
  }
}

// The SNP effects are estimated at the covariances of the parameter file:
// a matrix of it that gives no valid model stops the run, naming its
// VARIANCE block and what to do.
[[noreturn]] void snp_start_refused(const std::string& block) {
  errl_set(1, fmt::free("***** ERROR : --snap: the " + block + " of parameter file \"" +
                        fmt::trimmed(filenames.parfile) + "\""));
  errl_set(2, fmt::free("  gives no valid covariance matrix: not positive definite, or too near singular to invert"));
  errl_set(3, fmt::free("  The SNP effects are estimated at the values given: give those of a REML analysis of"));
  errl_set(4, fmt::free("  the model without the SNPs (its \"BestPoint\" or \"SumEstimates.out\")"));
  write_errlines(1, 4, true);
  stopzelmor();
}

// The base model assembled and factorised once.
void factor_base() {
  CovPoint pt = decode_point(estimates.parvec, PointScope::Residual);
  if (const RinvResult rs = rinverse(pt, 0); rs.invalid()) {
    write_rinverse(rs);
    snp_start_refused("VARIANCE residual block");
  }
  extend_point(estimates.parvec, pt, PointScope::Random);
  if (g_inverse(pt, 0) == CovStatus::Invalid) {
    // the first effect whose parameters give no matrix
    std::string block = "VARIANCE block of a random effect";
    for (int k = 1; k <= numbers.krand; ++k)
      if (pt.state(k) == MatrixState::Invalid) {
        block = "VARIANCE " + fmt::trimmed(model.krandom(k)) + " block";
        break;
      }
    snp_start_refused(block);
  }
  bool redo = false;
  build_mmm(redo);
  if (redo) zlm_stop("snap: redo");
  Factor f = held_factor().view();
  set_snp_rows_aside(f, snp_analyses.nsrow1, snp_analyses.nsrow2);
  double detc = 0.0, ypy = 0.0;
  bool invalid = false;
  factorise_mmm(detc, ypy, invalid);
  if (invalid) zlm_stop("snp: factor");
}

std::string num(double v) { return fmt::G(v, 16, 6); }

// One SNP's lines, to the screen and the file.
// mono(i): the marker of SNP covariable i ("all counts =" and the count
// when its line holds one count only, else blank): each line says what is
// true of its own covariable.
void write_fit(const SnpFit& fit, const std::string& name, const std::vector<std::string>& mono, int nn) {
  auto& snp = snp_analyses;
  std::vector<std::string> lines;
  auto fixed14 = [](std::string m) {
    m.resize(14, ' ');
    return m;
  };
  auto add = [&](int a, int b, const std::string& label, const std::string& marker) {
    std::string l;
    for (int k = a; k < b; ++k) l += num(fit.u[static_cast<std::size_t>(k)]);
    for (int k = a; k < b; ++k) l += num(fit.se[static_cast<std::size_t>(k)]);
    for (int k = a; k < b; ++k) l += num(fit.t[static_cast<std::size_t>(k)]);
    lines.push_back(l + fmt::X(3) + label + fmt::X(2) + fixed14(marker));
  };
  if (nn == 1) {
    if (fit.singular) {
      // the value compared: the SNP equation absorbed into the base model
      errl_set(1, fmt::free("L22 less than \"zero\"", fit.s, numbers.zero, sparse.xrhs(snp.nsrow2)));
      errl_set(2, fmt::free("Estimate(s) & s.e. set to 0.d0 for " + std::string(fmt::trim(name))));
      write_errlines(1, 2, false);
    } else {
      io::screen("u=" + fmt::G(fit.u[0], 13, 5) + "se=" + fmt::G(fit.se[0], 13, 5) + "t=" + fmt::G(fit.t[0], 13, 5) +
                 fmt::X(2) + std::string(fmt::trim(name)) + fmt::X(2) + mono[1]);
    }
    add(0, 1, std::string(fmt::trim(name)), mono[1]);
  } else if (snp.nqtl == 1) {
    add(0, nn, std::string(fmt::trim(name)), mono[1]);
  } else {
    const int per = nn / snp.nqtl;
    for (int i = 1; i <= snp.nqtl; ++i)
      add((i - 1) * per, i * per, std::string(fmt::trim(name)) + "-" + std::to_string(i),
          mono[static_cast<std::size_t>(i)]);
  }
  if (nn > 1)
    for (const auto& l : lines) io::screen(l);
  io::open_unit(io::kQtlSolutions, kSolutions, io::Mode::Append);
  for (const auto& l : lines) io::write_line(io::kQtlSolutions, l);
  io::close_unit(io::kQtlSolutions);
}

// What a line of counts must hold, for the stops.
std::vector<std::string> counts_expected(std::int64_t nsub) {
  const std::string n = std::to_string(nsub);
  return {"a line of counts holds one digit 0, 1 or 2 per subject (not per data line):",
          n + " digits for the " + n + " subjects in the order they first appear in the data file"};
}

// The stop at line `at` of "QTLAllels.dat": the reader's own line (head),
// then the file and line with what it holds, and what its place asks for.
[[noreturn]] void allels_stop(const std::string& head, std::int64_t at, const std::string& found,
                              const std::vector<std::string>& expected) {
  int n = 0;
  errl_set(++n, head);
  errl_set(++n, fmt::free("\"" + std::string(kAllels) + "\", line " + std::to_string(at) + ": " + found));
  for (const std::string& e : expected) {
    ++n;
    errl_set(n, fmt::free((n == 3 ? "... " : "    ") + e));
  }
  write_errlines(1, n, true);
  stopzelmor();
}

// The stop for the line after the last one read, which could not be read.
[[noreturn]] void unreadable_line(const std::string& head, const TextFile& in) {
  allels_stop(head, in.line_no() + 1,
              in.line_too_long() ? "a line of more than " + std::to_string(TextFile::kMaxLine) + " characters"
                                 : "cannot be read",
              {"each SNP's lines hold its name (with NAMES) and one digit per subject"});
}

// The next line of "QTLAllels.dat" that is not blank; blank is the
// first blank line passed over before it (0 when none).
LineRead next_allele_line(std::string_view& line, std::int64_t& blank) {
  blank = 0;
  LineRead got;
  while ((got = next_input_line(io::kQtlAllelsIn, line)) == LineRead::Ok && blank_line(line))
    if (blank == 0) blank = input_file(io::kQtlAllelsIn)->line_no();
  return got;
}

// What a SNP is made of, for the stops.
std::string snp_lines_text() {
  const int n = snp_analyses.nqtl;
  const std::string counts = n == 1 ? "one line of counts" : std::to_string(n) + " lines of counts, one per QTLEFF line";
  return snp_analyses.qtlname ? "with NAMES each SNP is a line of its name, then " + counts : "each SNP is " + counts;
}

// The file ends after its line `last`, inside SNP mqtl (`name`), whose
// lines of counts i..nqtl are missing: the SNP is not taken as whole.
// names_as_counts: every name line so far reads as a line of counts, the
// look of a file without name lines.
[[noreturn]] void allels_cut(const std::string& head, std::int64_t last, const std::string& name, int i,
                             bool names_as_counts) {
  const auto& snp = snp_analyses;
  const int lacks = snp.nqtl - i + 1;
  const std::string what = lacks == snp.nqtl ? (snp.nqtl == 1 ? "its line of counts" : "all its lines of counts")
                                             : std::to_string(lacks) + " of its " + std::to_string(snp.nqtl) +
                                                   " lines of counts";
  std::vector<std::string> expected = {
      snp_lines_text() + ":",
      "the file ends inside SNP " + std::to_string(snp.mqtl) + ", so it seems cut short (the SNPs before are in \"" +
          kSolutions + "\")"};
  if (names_as_counts) {
    expected.push_back("every SNP's name line reads as a line of counts: a file without name lines needs no NAMES");
    expected.push_back("on the QTLEFF line");
  }
  allels_stop(head, last,
              "the last line of the file, and SNP " + std::to_string(snp.mqtl) + " (\"" +
                  std::string(fmt::trim(name)) + "\") lacks " + what,
              expected);
}

// The normal end, after the last SNP whole.
void snps_done(bool names_as_counts) {
  const auto& snp = snp_analyses;
  if (names_as_counts && snp.mqtl > 1) {
    // names may be numbers, so this is no stop; but in a file without
    // name lines read with NAMES every SNP's first line of counts is taken
    // as a name
    errl_set(1, fmt::free("WARNING : every SNP's name line in \"" + std::string(kAllels) +
                          "\" reads as a line of allele counts"));
    errl_set(2, fmt::free("  ... with NAMES the first line of each SNP is its name: if the file holds no name lines,"));
    errl_set(3, fmt::free("      take NAMES off the QTLEFF line"));
    write_errlines(1, 3, false);
  }
  io::screen(fmt::free(snp.mqtl - 1) + " SNPs processed");
}

}  // namespace

void snp_snappy() {
  // check inputs
  auto& snp = snp_analyses;
  auto& sp = sparse;
  check_snap();

  // compute: the base factor and y1 = L11^-1 r1
  factor_base();
  const HeldFactor base = held_factor();
  const std::int64_t n1 = snp.nsrow1, n2 = snp.nsrow2, nsub = numbers.nsubject;
  const int nn = static_cast<int>(n2 - n1);
  // the SNP rows come last, so the base rows' factor is the leading block
  // of the factor held; the column route passes over the zeros of the
  // sparse right-hand sides
  const ForwardSpan lead{n1, numbers.zero};
  std::vector<double> y1(static_cast<std::size_t>(n1));
  for (std::int64_t r = 1; r <= n1; ++r) y1[static_cast<std::size_t>(r - 1)] = sp.xrhs(r);
  if (const FactResult st = base.forward(y1.data(), SolveRoute::Columns, lead); !st.ok()) {
    if (st.status == FactStatus::OutOfOrder) stop_factor_status(st);
    errl_set(1, fmt::free("Calculating t1: small diag in L11", st.code, base.diagonal(st.code)));
    write_errlines(1, 1, true);
  }

  // set up: the loop's arrays, once
  snp.xdense.alloc("xdense", 1, n2, n1 + 1, n2, 0.0);
  if (nn > 1) io::screen(fmt::free("nn =", nn));
  snp.iqtl.alloc("iqtl", 1, std::max<std::int64_t>(nsub, 1), 1, snp.nqtl, 0);
  snp.qtlmean.alloc("qtlmean", 1, snp.nqtl, 0.0);
  std::vector<double> t1(static_cast<std::size_t>(n1) * nn), x22(static_cast<std::size_t>(nn) * nn), r2(nn);
  std::vector<std::int32_t> counts(static_cast<std::size_t>(std::max<std::int64_t>(nsub, 1)));
  errl_set(1, fmt::free("Starting loop over QTL ..."));
  write_errlines(1, 1, false);
  if (!open_input(io::kQtlAllelsIn, kAllels))
    zlm_stop_lines({fmt::free("Need input file \"QTLAllels.dat\" - this does not seem to exist in this directory!")});
  if (options.verbose) io::screen(fmt::free("File \"QTLAllels.dat\" found & opened"));
  io::screen(fmt::free("Reading QTL allel no.s with format: (" + std::to_string(nsub) + "i1)"));

  // compute: SNP after SNP to the end of the file
  snp.mqtl = 0;
  std::string_view line;
  const TextFile& in = *input_file(io::kQtlAllelsIn);
  const std::vector<std::string> counts_wanted = counts_expected(nsub);
  bool names_as_counts = true;  // every name line so far reads as counts
  for (;;) {
    ++snp.mqtl;
    std::string name = "QTLeffect" + std::to_string(snp.mqtl);
    auto counts_head = [&](int i) {
      return fmt::free("Error reading QTL frequencies for ", i, std::string(fmt::trim(name)));
    };
    const std::string name_head = fmt::free("Error reading QTLNAME for qtl no.", snp.mqtl);

    // the SNP's first line: blank lines before it only at the end of the file
    std::int64_t blank = 0;
    LineRead got = next_allele_line(line, blank);
    if (got == LineRead::Eof) return snps_done(snp.qtlname && names_as_counts);
    const std::string first_head = snp.qtlname ? name_head : counts_head(1);
    if (got != LineRead::Ok) unreadable_line(first_head, in);
    if (blank > 0)
      allels_stop(first_head, blank, "a blank line before the lines of SNP " + std::to_string(snp.mqtl),
                  {"blank lines may stand at the end of the file only:",
                   "each SNP's lines follow those of the SNP before"});
    std::int64_t last = in.line_no();

    // its name line: whatever it holds is the name (names may be numbers)
    if (snp.qtlname) {
      names_as_counts = names_as_counts && snp_counts(line, nsub, counts.data()).fault == CountLine::Fault::None;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      name = std::string(line.substr(0, 20));
    }

    // its lines of counts, one per SNP covariable; the file may not end
    // among them
    std::vector<std::string> mono(static_cast<std::size_t>(snp.nqtl) + 1);
    for (int i = 1; i <= snp.nqtl; ++i) {
      if (snp.qtlname || i > 1) {
        got = next_allele_line(line, blank);
        if (got == LineRead::Eof) allels_cut(counts_head(i), last, name, i, snp.qtlname && names_as_counts);
        if (got != LineRead::Ok) unreadable_line(counts_head(i), in);
        if (blank > 0) {
          CountLine b;
          b.fault = CountLine::Fault::Blank;
          allels_stop(counts_head(i), blank, count_fault(b, {}, nsub), counts_wanted);
        }
        last = in.line_no();
      }
      if (const CountLine c = snp_counts(line, nsub, counts.data()); c.fault != CountLine::Fault::None) {
        std::vector<std::string> wanted = counts_wanted;
        if (!snp.qtlname && c.fault == CountLine::Fault::NoDigit && c.column == 1)
          wanted.push_back("a line of a SNP's name needs NAMES on a QTLEFF line");
        allels_stop(counts_head(i), in.line_no(), count_fault(c, line, nsub), wanted);
      }
      for (std::int64_t s = 1; s <= nsub; ++s) snp.iqtl(s, i) = counts[static_cast<std::size_t>(s - 1)];
      const std::int32_t jj = counts[0];
      if (std::all_of(counts.begin(), counts.begin() + nsub, [jj](std::int32_t c) { return c == jj; })) {
        errl_set(1, fmt::free("All allele counts are the same! ", snp.mqtl, i, jj));
        write_errlines(1, 1, false);
        mono[static_cast<std::size_t>(i)] = "all counts =" + fmt::I(jj, 2);
      }
    }
    if (options.verbose) io::screen(fmt::free(snp.mqtl, std::string(fmt::trim(name))));

    // the SNP rows, forward-solved with the base factor
    build_mmm_part();
    for (int c = 0; c < nn; ++c) {
      double* tc = t1.data() + static_cast<std::size_t>(c) * n1;
      for (std::int64_t r = 1; r <= n1; ++r) tc[r - 1] = snp.xdense(r, n1 + 1 + c);
      (void)base.forward(tc, SolveRoute::Columns, lead);
      for (int a = 0; a < nn; ++a) x22[static_cast<std::size_t>(a + c * nn)] = snp.xdense(n1 + 1 + a, n1 + 1 + c);
      r2[static_cast<std::size_t>(c)] = sp.xrhs(n1 + 1 + c);
    }
    const SnpFit fit = snp_absorb(n1, nn, y1.data(), t1.data(), x22.data(), r2.data(), numbers.zero);
    write_fit(fit, name, mono, nn);
  }
}

}  // namespace zl

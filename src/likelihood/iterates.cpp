/*
 * Turns the numbers of one accepted iterate into fixed-column text and sends it to the screen, the
 * iterate file and, with options.voran, the developer files. print_iterate takes the change and
 * the elapsed times, then has iterate_line build the table row, whose decimals follow the size of
 * each value. What the caller does not pass is read from shared state records, so these must
 * already hold the iterate's values. print_estimates works apart from this and reports a single
 * parameter.
 */
#include "likelihood/iterates.h"

#include <cmath>
#include <cstdint>

#include "base/zlmroutines.h"
#include "covariance/bestpoint.h"
#include "io/fmt.h"
#include "io/units.h"
#include "state/aireml_terms.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/likelihoods.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/times.h"

namespace zl {

namespace {

// Decimals of the change, norm and parameter-change fields: fewer for
// larger values (columns of the table: 0 dd, 1 dnorm, 2 pnorm, 3 prox).
int decimals(double v, int col) {
  // Rows run from values above 1000 down to those of 0.01 or less. The pnorm column keeps two
  // decimals more than the dd column until both reach 6, and the dnorm and prox columns stop at 4.
  static const int kTable[7][4] = {{0, 0, 2, 0}, {1, 1, 3, 1}, {2, 2, 4, 2}, {3, 3, 5, 3},
                                   {4, 4, 6, 4}, {5, 4, 6, 4}, {6, 4, 6, 4}};
  // The tests are strict and look at the signed value, so exactly 1000 takes row 1, while a
  // negative number or a NaN passes none and stays in row 6. A dd of 12.3 takes row 2 and gets 2
  // decimals; one of 0.05 takes row 5 and gets 5.
  int row = 6;
  if (v > 1000.0) row = 0;
  else if (v > 100.0) row = 1;
  else if (v > 10.0) row = 2;
  else if (v > 1.0) row = 3;
  else if (v > 0.1) row = 4;
  else if (v > 0.01) row = 5;
  return kTable[row][col];
}

// Seconds truncated towards zero.
std::int64_t whole(double s) { return static_cast<std::int64_t>(s); }

}  // namespace

std::string iterate_line(const std::string& tag, int iround, double xlike, double dd, double dnorm, double pnorm,
                         double prox, double alpha, double cpu, double wall, int ncall, double tau, int modify_chol) {
  // every field keeps a blank before it: a value that would fill its
  // field (the placeholder -999 in 6 decimals) gives up a decimal
  constexpr auto F = fmt::Real::F;
  std::string l = fmt::A(tag, 2);
  fmt::put_count(l, iround, 5);
  fmt::put_real(l, F, xlike, 14, 3);
  fmt::put_real(l, F, dd, 10, decimals(dd, 0));
  fmt::put_real(l, F, dnorm, 9, decimals(dnorm, 1));
  fmt::put_real(l, F, pnorm, 11, decimals(pnorm, 2));
  // The size of prox picks its decimals, so -250 gets 1 like 250; the fields above pass their
  // signed value.
  fmt::put_real(l, F, prox, 9, decimals(std::abs(prox), 3));
  fmt::put_real(l, F, alpha, 8, 4);
  fmt::put_count(l, whole(cpu), 7);
  fmt::put_count(l, whole(wall), 7);
  fmt::put_count(l, ncall, 5);
  fmt::put_real(l, fmt::Real::G, tau, 12, 5);
  fmt::put_count(l, modify_chol, 2);
  return l;
}

void print_iterate(int iround, double xlike, double xlpre, double dnorm, double pnorm, double prox,
                   const std::array<double, 2>& ti0, bool skippx) {
  // compute: change and times of the iterate
  const double dd = xlike - xlpre;
  // Must come before the two differences below, which read the time this call records.
  zlmtimes(0, 0, "");
  const double cpu = times.prev - ti0[0];
  // Clock counts over counts per second: 2500 counts at a rate of 1000 give 2.5 s, written as 2.
  const double wall = (static_cast<double>(times.iprev) - ti0[1]) / static_cast<double>(times.rate);
  const auto& at = aireml_terms;
  const int ncall = likelihoods.ncall;

  // write: label and developer lines
  std::string label;
  if (!options.emalgorithm) {
    label = "***AI iterate";
    if (options.voran)
      io::append_line(io::kDevFiles, "AIiterates",
                  fmt::I(iround, 4) + fmt::F(xlike, 13, 3) + fmt::F(at.tau, 6, 2) + fmt::F(at.alpha, 6, 3) +
                      fmt::G(dnorm, 12, 5) + fmt::G(pnorm, 12, 5) + fmt::G(prox, 12, 5) + fmt::G(dd, 12, 5) +
                      fmt::I(whole(wall), 9) + fmt::I(ncall, 4));
  } else {
    label = options.pxem ? "***PX round  " : "***EM round  ";
    // Two blanks stand in for the flag in EM rounds, so the evaluation count keeps its column.
    const std::string flag = options.pxem ? fmt::L(skippx, 2) : "  ";
    if (options.voran)
      io::append_line(io::kDevFiles, "EMrounds",
                  fmt::I(iround, 5) + fmt::G(xlike, 18, 9) + fmt::G(dd, 13, 6) + fmt::G(pnorm, 13, 6) +
                      fmt::F(cpu, 10, 1) + fmt::X(1) + flag + fmt::I(ncall, 5));
  }

  // write: screen, "Iterates", the best point for the developer
  if (!options.terse)
    io::screen(label + fmt::I(iround, 6) + fmt::X(2) + "log L =" + fmt::G(xlike, 17, 9) + fmt::X(2) + "D =" +
               fmt::G(dd, 13, 5) + fmt::G(pnorm, 13, 5) + fmt::X(2) + "Time" + fmt::I(whole(cpu), 9) +
               fmt::I(whole(wall), 9));
  // Characters 3 and 4 of the label are the tag AI, EM or PX, so a changed label must keep them
  // there. EM and PX rows also carry the alpha and tau that aireml_terms holds at the time.
  io::append_line(io::kIterates, filenames.iterfile,
              iterate_line(label.substr(3, 2), iround, xlike, dd, dnorm, pnorm, prox, at.alpha, cpu, wall, ncall,
                           at.tau, maximise.modify_chol));
  if (options.voran) {
    // The developer files share one unit, so it is closed before it is opened on another name.
    io::close_unit(io::kDevFiles);
    io::open_unit(io::kDevFiles, "Estimates", io::Mode::Append);
    writebestpoint(0, io::kDevFiles);
    io::close_unit(io::kDevFiles);
  }
}

void print_estimates(int iparm, int iun, double pold, double pnew) {
  if (pold == 0.0 && pnew == 0.0) return;
  const auto& es = estimates;
  // Each array is tested for being allocated and long enough before it is indexed; a parameter
  // beyond its end prints without the mark or name.
  const bool logged = options.aireml && es.parlogs.allocated() && iparm <= es.parlogs.hi() && es.parlogs(iparm);
  const auto& fx = fixparameters.fixcovparm;
  const bool fixed = fx.allocated() && iparm <= fx.hi() && fx(iparm);
  const std::string name = es.parnames.allocated() && iparm <= es.parnames.hi() ? es.parnames(iparm) : "";
  const std::string line = fmt::I(iparm, 4) + fmt::X(3) + fmt::pad(name, 14) + fmt::X(3) + "Old =" +
                           fmt::G(pold, 16, 7) + " New =" + fmt::G(pnew, 16, 7) + fmt::X(2) + (logged ? "log" : "   ") +
                           fmt::X(2) + (fixed ? "constant" : "        ");
  if (options.verbose) io::screen(line);
  // Unit output depends on iun alone, so the line is written there without options.verbose too.
  if (iun > 0) io::write_line(iun, line);
}

}  // namespace zl

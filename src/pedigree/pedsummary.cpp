/*
 * Builds the inbreeding and inverse reports as text lines and passes them to sum_write, which
 * picks file or screen for each line. Neither report opens or closes the unit, so
 * open_pedigree_summary has to run first for them to reach the file. The figures come from the
 * shared nrminverse and geninverse records, which must already be filled.
 */
#include "pedigree/pedsummary.h"

#include <string>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/filenames.h"
#include "state/geninverse_record.h"
#include "state/model_record.h"
#include "state/nrminverse_record.h"
#include "state/options.h"
#include "state/pedigreelist.h"

namespace zl {

void open_pedigree_summary() {
  const std::string name(fmt::strip(filenames.sumpedfile));
  if (pedigreelist.sumbegun) {
    io::open_unit(io::kSumPedigree, name, io::Mode::Append);
    return;
  }
  io::open_unit(io::kSumPedigree, name, io::Mode::Write);
  write_zlmhead(io::kSumPedigree, "Summary of Pedigree Information");
  write_zlmfiles(io::kSumPedigree);
  // Set once the header is out, so that the next call appends instead of overwriting the file.
  pedigreelist.sumbegun = true;
}

void sum_write(const std::string& s) {
  if (io::unit_open(io::kSumPedigree))
    io::write_line(io::kSumPedigree, s);
  else
    io::screen(s);
}

void inbr_summry(int jj, int nan, bool predef) {
  // compute
  auto& N = nrminverse;
  double sum = 0.0, sumpos = 0.0;
  int n = 0;
  for (int i = 1; i <= nan; ++i) {
    double f = N.inbreed(i, jj);
    sum += f;
    if (f > 0.0) {
      ++n;
      sumpos += f;
    }
  }
  // Coefficients 0, 0, 0.25 and 0.125 give 100 * 0.375 / 4 = 9.375 over all animals and 18.75 over
  // the two inbred ones; an empty list gives 0.0, not a division by zero.
  double fbar = nan > 0 ? 100.0 * sum / nan : 0.0;
  double fbar1 = n > 0 ? 100.0 * sumpos / n : 0.0;

  // write
  std::vector<std::string> lines;
  lines.push_back("");
  lines.push_back(" Inbreeding coefficients for random effect" + fmt::I(jj, 4) + (predef ? " predefined" : " computed"));
  lines.push_back(" No. of inbred animals          =" + fmt::count_field(n, 8));
  lines.push_back(" Average inbreeding coefficient =" + fmt::F(fbar, 8, 4) + " (in %)");
  if (n > 0) lines.push_back(" ... amongst inbred animals     =" + fmt::F(fbar1, 8, 4) + " (in %)");
  for (auto& l : lines) {
    if (options.verbose) io::screen(l);
    sum_write(l);
  }
}

void inverse_summary(int irand) {
  auto& G = geninverse;
  sum_write(fmt::free(" random effect no. =", irand, model.kovrnd(irand)));
  sum_write(fmt::free(" no. of elements in NRM/GIN inverse ", G.nnginv(irand)));
  // detginv holds ln|A| of a relationship matrix but the first line of a
  // general inverse file, ln|G^-1|
  const bool gin = cov_option(model.kovrnd(irand)) == CovOption::Gin;
  // Since ln|G| = -ln|G^-1|, a stored -3.2 is reported as 3.2.
  const double det = gin ? -G.detginv(irand) : G.detginv(irand);
  sum_write(fmt::free(" log determinant of the matrix (not of its inverse) =", det));
}

}  // namespace zl

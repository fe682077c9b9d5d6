// The layout the estimates summary and its covariance blocks share: the
// unit, number fields that never show asterisks, rows of values from
// column 7, banners, and which rows of a matrix carry errors.  Internal to
// summary.cpp and covblocks.cpp.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "io/fmt.h"
#include "io/units.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl::summary_format {

inline constexpr int kUnit = io::kSumEstimates;
inline constexpr int kBannerWidth = 78;
inline const char* const kNegativeSe = "Negative values for s.e. indicate failed approximation !";

// No field shows asterisks, and every field keeps a blank before its
// value (fmt::real_field).  A value that is not finite (a zero
// denominator, the correlation of a zero variance) cannot be formed: "n/a"
// says so.  A fixed-point value too wide for its field (a dilution factor
// of 10000) is written in free form instead, the field widened, so that
// it keeps its digits and a blank before it.
inline constexpr const char* kNotFormed = "n/a";
inline std::string gnum(double v, int w, int d) {
  return std::isfinite(v) ? fmt::real_field(fmt::Real::G, v, w, d) : fmt::A(kNotFormed, w);
}
inline std::string fnum(double v, int w, int d) {
  if (!std::isfinite(v)) return fmt::A(kNotFormed, w);
  if (fmt::F(v, w, d).find('*') == std::string::npos) return fmt::real_field(fmt::Real::F, v, w, d);
  const std::string t = " " + fmt::free_item(v);
  return static_cast<int>(t.size()) >= w ? t : fmt::A(t, w);
}
// A value of a scale the data set (an eigenvalue, a trace): fixed point
// while its d decimals show two significant digits of it, otherwise, as
// in small units, the exponent form in the same width, not 0.00.
inline std::string scaled_num(double v, int w, int d) {
  if (!std::isfinite(v) || v == 0.0 || std::fabs(v) >= std::pow(10.0, 1 - d)) return fnum(v, w, d);
  return fmt::real_field(fmt::Real::E, v, w, std::max(1, std::min(6, w - 8)));
}

inline void put_summary_line(const std::string& s) { io::write_line(kUnit, s); }

// A sampling error that the data cannot give (a singular AI matrix: the
// quantity moves along a direction of no information) is left blank
// rather than shown as 0 or a number of no meaning.
inline bool no_error(double se) { return std::isnan(se); }
inline std::string error_field(double se, int w, int d) { return no_error(se) ? fmt::X(w) : gnum(se, w, d); }

// A row laid out as head, then (T7, n values) repeated: the values start in
// column 7, per_line to a line, further lines again from column 7.
inline void put_row(const std::string& head, const std::vector<std::string>& items, int per_line) {
  fmt::Line line(head);
  line.tab(7);
  int n = 0;
  for (const std::string& it : items) {
    if (n == per_line) {
      put_summary_line(line.str());
      line = fmt::Line();
      line.tab(7);
      n = 0;
    }
    line << it;
    ++n;
  }
  put_summary_line(line.str());
}

// Values per line of the three row layouts of a covariance block: matrix
// rows (G13.5), correlations (F10.4), eigenvalues (F13.2).
struct RowCounts {
  int cov = 6, cor = 8, eig = 6;
};

inline RowCounts row_counts() {
  if (options.wide_output && options.wider) return {12, 16, 12};
  if (options.wide_output) return {8, 12, 8};
  return {};
}

// The banner: 78 asterisks with a heading written over them from column 6.
inline std::string banner(const std::string& heading) {
  std::string b(kBannerWidth, '*');
  for (std::size_t k = 0; k < heading.size() && 5 + k < b.size(); ++k) b[5 + k] = heading[k];
  if (5 + heading.size() > b.size()) b += heading.substr(b.size() - 5);
  return b;
}

inline void put_banner(const std::string& heading) {
  put_summary_line("");
  put_summary_line(banner(heading));
}

// The part of a random effect's matrix whose rows have correlations and
// sampling errors: all of it, except for the effect absorbed into the
// residual (only when the model has one), whose rows beyond the traits with
// repeated records are not estimated.
inline bool is_peq_effect(int irand) { return residualvars.krndpeq >= 1 && irand == residualvars.krndpeq; }

// The four fields of a component line (position, name, estimate, error).
inline std::string component_line(int ipar, const std::string& name, double est, double se) {
  return fmt::I(ipar, 4) + fmt::X(2) + name + gnum(est, 15, 6) + error_field(se, 15, 6);
}

}  // namespace zl::summary_format

#include "simulation/quapprox.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/zlmroutines.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "parfile/parreader.h"
#include "state/filenames.h"
#include "state/maximise.h"
#include "state/options.h"
#include "state/pedigreelist.h"
#include "state/socialeffects.h"

namespace zl {

namespace {

// The three points about the middle one: f = f2 + b h + c h^2 with
// h = z - z2.  Factors large beside their spacing (1e7 and 1e7 + 0.001)
// lose the spacing in the squares of the textbook form, and a log
// likelihood of many digits the small differences of its sums, whose
// denominator (z2 - z3) f1 + (z3 - z1) f2 + (z1 - z2) f3 is then rounding
// noise of either sign: three equal values of -123456789.123 gave a
// "vertex".  On the differences that denominator is h1 d3 - h3 d1, with
// no such sums.  With the best point in the middle the neighbours'
// differences are never positive, so c is never positive and is 0 only
// when all three values are equal.
struct Centred {
  double h1, h3, d1, d3;
  Centred(const double z[3], const double f[3]) : h1(z[0] - z[1]), h3(z[2] - z[1]), d1(f[0] - f[1]), d3(f[2] - f[1]) {}
  double spread() const { return h1 * d3 - h3 * d1; }
  double curvature() const { return (d3 / h3 - d1 / h1) / (h3 - h1); }
  // the numerator of the vertex, 2 (vertex - z2) spread
  double shift() const { return h1 * h1 * d3 - h3 * h3 * d1; }
};

// Names of effects are read as their first 20 characters.
constexpr std::size_t kNameLen = 20;

// The words of a parameter-file line, as [begin, end) positions: blanks
// and tabs separate them.
std::vector<std::pair<std::size_t, std::size_t>> line_words(std::string_view line) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  auto blank = [&](std::size_t i) { return line[i] == ' ' || line[i] == '\t'; };
  for (std::size_t i = 0; i < line.size();) {
    if (blank(i)) {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < line.size() && !blank(i)) ++i;
    words.emplace_back(b, i);
  }
  return words;
}

// A word upper-cased, as the reader compares keywords.
std::string upper_word(std::string_view w) {
  std::string u(w);
  capitalise(u, static_cast<int>(u.size()));
  return u;
}

}  // namespace

std::string factor_text(double v, int w) {
  const std::string s = fmt::F(v, w, 6);
  if (s.find('*') == std::string::npos) return s;
  const int need = std::snprintf(nullptr, 0, "%.6f", v);
  return fmt::F(v, std::max(w, need), 6);
}

std::string screen_field(double v, int w, int d) {
  std::string s = fmt::F(v, w, d);
  if (s[0] == ' ') return s;
  for (int p = d; p >= 0; --p) {
    s = fmt::ES(v, w, p);
    if (s[0] == ' ') return s;
  }
  return " " + fmt::ES(v, w - 1, 0);  // not reached for finite values and w >= 10
}

QuadFit quapprox(const double z[3], const double f[3], double& vertex) {
  vertex = 0.0;
  const Centred p(z, f);
  const double spread = p.spread(), c = p.curvature(), shift = p.shift();
  if (!std::isfinite(spread) || !std::isfinite(c) || !std::isfinite(shift)) return QuadFit::Overflow;
  if (!(std::fabs(spread) >= 1e-9) || !(c < 0.0)) return QuadFit::NoMaximum;
  vertex = z[1] + 0.5 * shift / spread;
  return std::isfinite(vertex) ? QuadFit::Vertex : QuadFit::Overflow;
}

bool quapprse(const double z[3], const double f[3], double& se) {
  const Centred p(z, f);
  const double c = p.curvature();
  se = 0.0;
  if (!(c != 0.0) || !std::isfinite(c)) return false;
  se = 1.0 / std::sqrt(2.0 * std::fabs(c));
  return true;
}

DosageFactor dosage_factor_text(double v, bool ainv, std::string& text) {
  // check inputs: the sign of the factor is the choice of model (a factor
  // given negative scales the autosomal inverse as well), so a negative
  // vertex fits only a line whose factor was negative
  text.clear();
  if (v < 0.0 && !ainv) return DosageFactor::Negative;

  // compute: the size as written, 6 decimals; the inverses divide the
  // males' rows by it, so one that rounds to 0 gives no analysis
  const std::string size(fmt::strip(factor_text(std::fabs(v), 10)));
  double back = 0.0;
  if (!io::parse_real(size, back) || back == 0.0) return DosageFactor::Zero;
  text = (ainv ? "-" : "") + size;
  return DosageFactor::Ok;
}

std::string rewrite_ped_line(const std::string& line, const std::string& factor) {
  // check inputs: the first option word that begins with "+SEX" (in any
  // case), after the keyword and the pedigree file and before a comment,
  // as the reader takes the options
  const auto words = line_words(line);
  std::size_t at = std::string::npos;
  for (std::size_t k = 2; k < words.size() && at == std::string::npos; ++k) {
    if (line[words[k].first] == '#') break;
    if (upper_word(std::string_view(line).substr(words[k].first, 4)) == "+SEX") at = words[k].first;
  }
  if (at == std::string::npos) return line;

  // compute: the factor, its sign included, is what follows "+SEX" up to
  // the first character that is no digit, "." or "-"
  const std::size_t b = at + 4;
  std::size_t e = b;
  while (e < line.size() && (std::isdigit(static_cast<unsigned char>(line[e])) || line[e] == '.' || line[e] == '-')) ++e;
  return line.substr(0, b) + factor + line.substr(e);
}

bool rewrite_social_line(std::string& line, std::string_view effect, std::string_view group, double factor,
                         std::string_view mode) {
  // check inputs: SOCIAL (in any case, as the reader takes it), the two
  // names as the reader keeps them, and a group size
  std::string_view text(line);
  const bool cr = !text.empty() && text.back() == '\r';
  if (cr) text.remove_suffix(1);
  const auto words = line_words(text);
  if (words.size() < 4) return false;
  auto word = [&](std::size_t k) { return text.substr(words[k].first, words[k].second - words[k].first); };
  auto name = [&](std::size_t k) { return word(k).substr(0, std::min<std::size_t>(word(k).size(), kNameLen)); };
  if (upper_word(word(0)).rfind("SOCIAL", 0) != 0 || name(1) != effect || name(2) != group) return false;

  // compute: the line to its group size, the new items, a comment kept
  std::string out(text.substr(0, words[3].second));
  out += "  " + factor_text(factor, 9) + "  " + std::string(mode);
  for (std::size_t k = 4; k < words.size(); ++k)
    if (word(k)[0] == '#') {
      out += "  " + std::string(text.substr(words[k].first));
      break;
    }
  if (cr) out += '\r';
  line = std::move(out);
  return true;
}

std::vector<std::string> readable_par_lines(const std::string& line) {
  // check inputs: a line that ends by the last column stays as it is
  constexpr auto kLast = static_cast<std::size_t>(parfile::kLineLen);
  if (parfile::line_columns(line) <= kLast) return {line};

  // set up: its words, its trailing comment (a word after the first two
  // that begins with "#"; the second may be a file name) and its line end
  std::string_view text(line);
  const std::string cr = !text.empty() && text.back() == '\r' ? "\r" : "";
  if (!cr.empty()) text.remove_suffix(1);
  const auto words = line_words(text);
  std::size_t nbody = words.size();
  for (std::size_t k = 2; k < words.size(); ++k)
    if (text[words[k].first] == '#') {
      nbody = k;
      break;
    }
  std::vector<std::string> out;
  if (nbody < words.size()) out.push_back(std::string(fmt::trim(text.substr(words[nbody].first))) + cr);

  // compute: the line without its comment as it stands, else its words
  // one blank apart
  std::string body(text.substr(0, nbody > 0 ? words[nbody - 1].second : 0));
  if (parfile::line_columns(body) > kLast) {
    body.clear();
    for (std::size_t k = 0; k < nbody; ++k)
      body += (k > 0 ? " " : "") + std::string(text.substr(words[k].first, words[k].second - words[k].first));
    if (body.size() > kLast) return {};
  }
  out.push_back(body + cr);
  return out;
}

namespace {

struct Point {
  double factor = 0.0, logl = 0.0;
};

std::vector<Point> read_points() {
  const std::string name(fmt::strip(filenames.quapproxfile));
  if (!open_input(io::kQuapproxIn, name)) {
    errl_set(1, fmt::free("***** ERROR : cannot open file \"" + name + "\""));
    errl_set(2, fmt::free(" ... --quapp needs the points of earlier analyses"));
    write_errlines(1, 2, true);
  }
  // every line that is not blank is a point: a parabola fitted to the
  // points before a damaged line would silently leave out the rest; a
  // value that is not finite ("nan", "inf", past the range of a double)
  // does not read as a number, so its line is no point either
  std::vector<Point> pts;
  std::string_view line;
  LineRead r;
  std::int64_t at = 0;  // the line read last
  while ((r = next_input_line(io::kQuapproxIn, line)) == LineRead::Ok) {
    ++at;
    if (blank_line(line)) continue;
    io::FreeItems it(line);
    std::string_view a, b;
    Point p;
    if (!it.next(a) || !it.next(b) || !io::parse_real(a, p.factor) || !io::parse_real(b, p.logl)) break;
    pts.push_back(p);
    io::screen(fmt::I(static_cast<std::int64_t>(pts.size()), 4) + screen_field(p.factor, 12, 6) + screen_field(p.logl, 20, 6));
  }
  if (r != LineRead::Eof) {
    // a line that could not be read at all (too long) is the one after
    if (r == LineRead::Error) ++at;
    close_input(io::kQuapproxIn);
    errl_set(1, fmt::free("***** ERROR : line", at, "of file \"" + name + "\" is not a point"));
    errl_set(2, fmt::free(" ... each line holds a factor and its log likelihood, two numbers"));
    write_errlines(1, 2, true);
  }
  close_input(io::kQuapproxIn);
  return pts;
}

// stop_unless_dosage_factor: text, the new dosage compensation factor as
// it stands after "+SEX" for the next run; stops, before "zlmnew.par" is
// opened, when there is none: a negative vertex for a line whose factor
// is positive (another model), or one that rounds to 0.
void stop_unless_dosage_factor(double gamma, std::string& text) {
  const DosageFactor got = dosage_factor_text(gamma, pedigreelist.dose_ainv, text);
  if (got == DosageFactor::Ok) return;
  const std::string value(fmt::strip(factor_text(gamma, 10)));
  if (got == DosageFactor::Negative) {
    errl_set(1, fmt::free("***** ERROR : the new dosage compensation factor " + value +
                          " is negative, the factor after +SEX on the PEDIGREE line is not"));
    errl_set(2, fmt::free(" ... a negative factor (+SEX-2) scales the relationship inverse of the NRM effects as well,"));
    errl_set(3, fmt::free("     another model: the points of \"" + std::string(fmt::strip(filenames.quapproxfile)) +
                          "\" are not factors of this one"));
  } else {
    errl_set(1, fmt::free("***** ERROR : the new dosage compensation factor " + value + " is 0 to the 6 decimals written"));
    errl_set(2, fmt::free(" ... the relationship inverses divide the males' rows by it: the next run could not use it"));
  }
  const int n = got == DosageFactor::Negative ? 4 : 3;
  errl_set(n, fmt::free(" ... \"zlmnew.par\" is not written"));
  write_errlines(1, n, true);
}

// write_newpar: "zlmnew.par", the run's parameter file with the new factor
// after "+SEX" on its PEDIGREE line (dosage compensation), or else on its
// SOCIAL line (social effects).  Every other line is copied byte for byte:
// a line is rewritten only when it is that line of its block, never for
// the first letters of a word it begins with (a DATA column "soc").  A
// file whose SOCIAL line is not found again (changed since it was read)
// stops the run, and no "zlmnew.par" is written.
void write_newpar(double gamma) {
  // check inputs: a factor after "+SEX" that the next run takes
  const std::string par(fmt::strip(filenames.parfile));
  if (io::file_size(par) < 0) return;
  std::string sex_factor;
  if (pedigreelist.dosage) stop_unless_dosage_factor(gamma, sex_factor);
  if (!open_input(io::kParCopyIn, par)) return;

  // set up
  // under a temporary name until complete: the next run reads it, and a
  // run stopped while writing keeps the earlier one (also when it is the
  // file being copied)
  io::open_unit(io::kNewPar, "zlmnew.par", io::Mode::Replace);
  // the points hold the dosage factor when there is one (the estimates
  // summary writes it first): the dilution on the SOCIAL line stays
  const bool social = options.socialint && !pedigreelist.dosage;
  const std::string mode = fmt::trimmed(socialeffects.dilmode).empty() ? "NTWO" : fmt::trimmed(socialeffects.dilmode);
  bool social_done = false;
  std::string_view raw;
  LineRead got = LineRead::Ok;
  std::int64_t at = 0;
  while ((got = next_input_line(io::kParCopyIn, raw)) == LineRead::Ok) {
    ++at;
    std::string line(raw);
    bool rewritten = false;
    if (social && !social_done &&
        rewrite_social_line(line, fmt::trimmed(socialeffects.social_effect), fmt::trimmed(socialeffects.social_group),
                            gamma, mode)) {
      social_done = rewritten = true;
    } else if (pedigreelist.dosage) {
      const auto words = line_words(line);
      if (!words.empty() && upper_word(std::string_view(line).substr(words[0].first, 3)) == "PED") {
        line = rewrite_ped_line(line, sex_factor);
        rewritten = true;
      }
    }
    if (!rewritten) {
      io::write_line(io::kNewPar, line);
      continue;
    }
    // the next run reads the new factor: a line it would refuse is no
    // parameter file
    const std::vector<std::string> fit = readable_par_lines(line);
    if (fit.empty()) {
      close_input(io::kParCopyIn);
      errl_set(1, fmt::free("***** ERROR : line", at, "of parameter file \"" + par + "\" runs past column",
                            parfile::kLineLen, "with the new factor"));
      errl_set(2, fmt::free(" ... even with its words one blank apart: \"zlmnew.par\" is not written"));
      write_errlines(1, 2, true);
    }
    for (const std::string& l : fit) io::write_line(io::kNewPar, l);
  }
  close_input(io::kParCopyIn);
  // a copy cut short by a read error is no parameter file: the stop leaves
  // the temporary behind unrenamed, so an earlier "zlmnew.par" is kept
  if (got == LineRead::Error) {
    errl_set(1, fmt::free("***** ERROR : cannot read parameter file \"" + par + "\" to the end"));
    errl_set(2, fmt::free(" ... \"zlmnew.par\" is not written; an earlier version is kept"));
    write_errlines(1, 2, true);
  }
  if (social && !social_done) {
    errl_set(1, fmt::free("***** ERROR : parameter file \"" + par + "\" holds no line \"SOCIAL " +
                          fmt::trimmed(socialeffects.social_effect) + " " + fmt::trimmed(socialeffects.social_group) +
                          " ...\" any more"));
    errl_set(2, fmt::free(" ... it was changed since this run read it: \"zlmnew.par\" is not written"));
    write_errlines(1, 2, true);
  }
  io::close_unit(io::kNewPar);
  io::screen("Written out parameter file \"zlmnew.par\" - check it! ");
}

}  // namespace

void quad_approx() {
  // set up: the points, the best of them and its best neighbours
  const std::vector<Point> pts = read_points();
  if (pts.empty()) {
    // an empty file (or blank lines alone): most often the analyses ran in
    // another folder, or the model has no factor for them to write
    errl_set(1, fmt::free("***** ERROR : file \"" + std::string(fmt::strip(filenames.quapproxfile)) +
                          "\" holds no points"));
    errl_set(2, fmt::free(" ... each analysis with a dosage compensation or dilution factor adds a line, the factor and"));
    errl_set(3, fmt::free("     its log likelihood; --quapp needs three: the best and a neighbour on either side"));
    write_errlines(1, 3, true);
  }
  std::size_t imax = 0;
  for (std::size_t k = 1; k < pts.size(); ++k)
    if (pts[k].logl > pts[imax].logl) imax = k;
  double z[3] = {0.0, pts[imax].factor, 0.0};
  double f[3] = {-1e35, pts[imax].logl, -1e35};
  for (std::size_t k = 0; k < pts.size(); ++k) {
    if (k == imax) continue;
    const Point& p = pts[k];
    if (p.factor < z[1] && p.logl > f[0]) {
      z[0] = p.factor;
      f[0] = p.logl;
    } else if (p.factor > z[1] && p.logl > f[2]) {
      z[2] = p.factor;
      f[2] = p.logl;
    }
  }
  if (f[0] < -1e34 || f[1] < -1e34 || f[2] < -1e34) {
    io::screen(fmt::free("-> triplet not valid - check points available"));
    io::screen(fmt::free("Factor ", z[0], z[1], z[2]));
    io::screen(fmt::free("LogLike", f[0], f[1], f[2]));
    stopzelmor();
  }
  const std::string factors = " Factor " + screen_field(z[0], 18, 6) + screen_field(z[1], 18, 6) + screen_field(z[2], 18, 6);
  const std::string likes = " LogLike" + screen_field(f[0], 18, 3) + screen_field(f[1], 18, 3) + screen_field(f[2], 18, 3);
  io::screen("Triplet of points selected:");
  io::screen(factors);
  io::screen(likes);

  // compute: the vertex.  Each analysis stopped within its criterion of
  // its maximum, so log L values closer than that are equal: a parabola
  // through their differences would be fitted to where the analyses
  // stopped.  A flat fit has no vertex, and a factor from it would be made
  // up.
  const double crit = maximise.aiconv_like;
  double fit[3] = {f[0], f[1], f[2]};
  for (int k : {0, 2})
    if (std::fabs(f[k] - f[1]) < crit) fit[k] = f[1];
  double gamma = 0.0;
  const QuadFit fitted = quapprox(z, fit, gamma);
  if (fitted != QuadFit::Vertex) {
    int n = 0;
    errl_set(++n, "QUAPPROX: approximation failed");
    if (fitted == QuadFit::Overflow) {
      errl_set(++n, fmt::free("... the fit to the three points is not a finite number: no new factor"));
      errl_set(++n, fmt::free("    (the factors' differences from the middle one, or their squares, overflow the arithmetic)"));
    } else if ((f[0] == f[1] && f[2] == f[1]) || !(crit > 0.0)) {
      errl_set(++n, fmt::free("... these points give no maximum: their log likelihoods do not differ, so the"));
      errl_set(++n, fmt::free("    parabola through them is flat; no new factor"));
    } else {
      auto diff = [](double d) { return std::string(fmt::strip(fmt::ES(d, 12, 1))); };
      errl_set(++n, fmt::free("... these points give no maximum: their log likelihoods differ from the best by " +
                              diff(f[0] - f[1]) + " and " + diff(f[2] - f[1]) + ","));
      errl_set(++n, fmt::free("    less than " + fmt::free_item(crit) +
                              ", the convergence criterion (change in log L) of the analyses: within it"));
      errl_set(++n, fmt::free("    they are equal, so the parabola through them is flat; no new factor"));
    }
    errl_set(++n, factors);
    errl_set(++n, likes);
    write_errlines(1, n, true);
  }
  const double change = gamma - z[1];
  io::screen(" Optimum of parabola at     " + screen_field(gamma, 10, 6));
  io::screen(" ... change from previous  " + screen_field(change, 10, 6));
  if (std::fabs(change) < 0.01) {
    double se = 0.0;
    if (!quapprse(z, fit, se)) io::screen("QUAPPRSE: approximation of s.e. failed");
    io::screen(" ... approximate std. error" + screen_field(se, 10, 6));
  }

  // write
  write_newpar(gamma);
}

}  // namespace zl

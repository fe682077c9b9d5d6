// Quadratic approximation of a profile likelihood: a parabola through the
// best of the points in "LogL4Quapprox.dat" and its best neighbour on
// either side gives a new value of a factor fixed in the parameter file
// (dosage compensation after "+SEX", or the dilution of social effects).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zl {

// quad_approx (stage, the whole run): reads the points, reports the vertex
// of the parabola with an approximate standard error and writes
// "zlmnew.par", the parameter file with the new factor.
// Reads:  filenames.quapproxfile, filenames.parfile, pedigreelist.dosage,
//         pedigreelist.dose_ainv,
//         options.socialint, socialeffects (social_effect, social_group,
//         dilmode),
//         maximise.aiconv_like (the analyses' convergence criterion).
// Writes: "zlmnew.par": the parameter file byte for byte but for the
//         factor after "+SEX" on its PEDIGREE line (with the sign of the
//         factor read, pedigreelist.dose_ainv) or, without dosage
//         compensation, on its SOCIAL line (the points hold the factor
//         the estimates summary wrote: the dosage one when there is one),
//         that line in a form the reader takes back (readable_par_lines).
// Stops:  a new dosage compensation factor that the next run could not
//         take, before "zlmnew.par" is written (dosage_factor_text):
//         negative where the PEDIGREE line's is positive, or 0 as
//         written; a missing points file, a line that is not blank and
//         not a point (naming the file and the line), a file of no point (naming it), no point
//         on one side of the best, and three points that give no maximum
//         or a fit that overflows ("QUAPPROX: approximation failed",
//         naming the three points; no "zlmnew.par" is written): log L values that differ by less than
//         the convergence criterion are taken as equal, so the neighbours
//         of the best point both within it of the best give a flat fit; a
//         parameter file without its SOCIAL line any more (changed since
//         it was read), or whose rewritten line fits in no form.
// No field of the screen or of "zlmnew.par" shows asterisks: numbers too
// wide for their columns widen (screen_field, factor_text).
void quad_approx();

// What the parabola through three points gives.
enum class QuadFit {
  Vertex,     // a maximum, at the vertex
  NoMaximum,  // flat (the points on a straight line) or opening upward
  Overflow,   // the fit is no finite number (factors too far apart or too
              // near together for the doubles)
};

// quapprox: abscissa of the vertex of the parabola through (z[i], f[i]),
// fitted on the differences from the middle point (factor and log L), so
// that factors large beside their spacing keep it; vertex 0 unless
// QuadFit::Vertex.  No maximum: the denominator below 1e-9 in size, or
// the parabola opening upward.
QuadFit quapprox(const double z[3], const double f[3], double& vertex);
// quapprse: 1/sqrt(2|t|), t the coefficient of the quadratic term (on the
// differences from the middle point); false (0) when it cannot be formed.
bool quapprse(const double z[3], const double f[3], double& se);

// factor_text: v with 6 decimals in w columns, wider where it needs more
// (fixed point always: the "+SEX" reader takes no exponent).
std::string factor_text(double v, int w);
// screen_field: Fw.d, or where v does not fit, an exponent form in the
// same w columns, always with a blank before it.
std::string screen_field(double v, int w, int d);

// dosage_factor_text: text, the dosage compensation factor v as it stands
// after "+SEX" for the next run: its size with 6 decimals (factor_text),
// with a minus sign when the factor also scales the autosomal inverse
// (ainv, a factor given negative; a negative v is then such a factor
// too).  Fails, text empty, with Negative for a negative v without ainv
// (another model) and with Zero for a size that rounds to 0 (the inverses
// divide by it).
enum class DosageFactor { Ok, Negative, Zero };
DosageFactor dosage_factor_text(double v, bool ainv, std::string& text);

// rewrite_ped_line: the PEDIGREE line with the factor after "+SEX" (in
// any case; the first option word that begins with it, the pedigree file
// name and a comment passed over), its sign included, replaced by factor;
// the rest of the line kept; the line as it was without one.
std::string rewrite_ped_line(const std::string& line, const std::string& factor);

// rewrite_social_line: when line is the SOCIAL line of the social effect
// effect with the groups group (its first word SOCIAL in any case, then
// the two names as the reader keeps them, their first 20 characters, then
// the group size), what follows the group size becomes two blanks, factor
// (9 columns, 6 decimals), two blanks and mode; the indentation, the
// separators up to the size, a trailing "#" comment and a carriage return
// stay.  False, line unchanged, for any other line (a DATA column "soc").
bool rewrite_social_line(std::string& line, std::string_view effect, std::string_view group, double factor,
                         std::string_view mode);

// readable_par_lines: a rewritten parameter-file line as lines the reader
// takes back, each ending by column 88 (parfile::line_columns): the line
// itself when it does; else its trailing comment (from the first word
// after the first two that begins with "#") on a line of its own, in
// column 1, before the line without it; else, still too wide, the line's
// words one blank apart from column 1.  A carriage return at its end stays
// on each line.  Empty when even that is too wide.
std::vector<std::string> readable_par_lines(const std::string& line);

}  // namespace zl

// The readers of the approximate sampling covariances: the head and the
// elements of an AI file, the head of the best point file, "AvInfoParms"
// with its forms and pivot orders, each checked against the point of the
// best point file; and the check of a --best --readai run that refuses the
// AI files of the canonical decomposition.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/aiforms.h"
#include "covariance/bestpoint.h"
#include "io/binfile.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "output/aicovsteps.h"
#include "output/apprxaicovs.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/penalties.h"

namespace zl {

namespace approxai_covs_detail {

bool read_first_value(int iun, double& v) {
  std::string_view line, tok;
  while (next_input_line(iun, line) == LineRead::Ok) {
    if (blank_line(line)) continue;
    if (fmt::strip(line).substr(0, 1) == "#") continue;
    io::FreeItems items(line);
    return items.next(tok) && io::parse_real(tok, v);
  }
  return false;
}

std::int64_t read_elements(int iun, std::int64_t n, double* a, bool& out_of_range) {
  std::string_view line, tok;
  out_of_range = false;
  for (std::int64_t k = 0; k < n; ++k) {
    if (next_input_line(iun, line) != LineRead::Ok) return k;
    io::FreeItems items(line);
    for (int t = 1; t <= 3; ++t)
      if (!items.next(tok)) return k;
    if (!io::parse_real(tok, a[k])) return k;
    if (std::fabs(a[k]) > io::kLargestValue) {
      out_of_range = true;
      return k;
    }
  }
  return n;
}

void open_ai_file(const std::string& name) {
  if (open_input(io::kAvInfoIn, name)) return;
  errl_set(1, fmt::free("***** ERROR : cannot open file \"" + name + "\" for reading"));
  errl_set(2, fmt::free("  ... needed for approximate sampling errors"));
  write_errlines(1, 2, true);
}

bool best_head(BestHead& b) {
  if (!open_input(io::kBestIn, filenames.bestfile)) return false;
  const bool ok = read_first_value(io::kBestIn, b.logl);
  close_input(io::kBestIn);
  b.have_sum = ok && bestpoint_checksum(filenames.bestfile, b.sum);
  return ok;
}

bool of_best_point(const std::string& name, const BestHead& b, double xl, const AiStamp& st) {
  const AiTie tie = ai_tie(xl, st, b.logl, b.have_sum, b.sum);
  if (tie == AiTie::Same) return true;
  int l = 1;
  errl_set(l, fmt::free("Approximation of sampling covariances failed"));
  if (tie == AiTie::OtherLogL) errl_set(++l, fmt::free("-> discrepancy in log L too big", b.logl, xl));
  l = ai_tie_lines(tie, name, fmt::trimmed(filenames.bestfile), fmt::trimmed(filenames.aiparsfile), l + 1);
  errl_set(++l, fmt::free("  No sampling errors are given"));
  write_errlines(1, l, false);
  return false;
}

void no_head(const std::string& name) {
  io::screen(fmt::free("Approximation of sampling covariances failed"));
  io::screen(fmt::free(io::file_size(name) == 0 ? "-> file \"" + name + "\" is empty"
                                                 : "-> no log L at the start of file \"" + name + "\""));
}
void short_file(const std::string& name, std::int64_t got, std::int64_t n, bool out_of_range) {
  io::screen(fmt::free("Approximation of sampling covariances failed"));
  io::screen(fmt::free("-> error reading the elements of file \"" + name + "\""));
  if (out_of_range)
    io::screen(fmt::free("-> element", got + 1, "of", n, "beyond +-" + fmt::free_item(io::kLargestValue)));
  else
    io::screen(fmt::free("-> element", got + 1, "of", n, "not read"));
}

namespace {

// What a reading of "AvInfoParms" found.
enum class ParmsRead { Ok, NoHead, NoBest, OtherPoint, Short, NoForms };

// read_parms_file: from "AvInfoParms", open on kAvInfoIn (closed here) under
// the name name, its log L into xl and its stamp into st, its elements
// into ai (half-stored, order nparm) and the forms and pivot orders after
// them into forms; the file must belong to the point of best (nullptr: the
// best point's log L could not be read).  got and beyond: how far the
// element list was read, and whether an element beyond range ended it.
ParmsRead read_parms_file(const std::string& name, const BestHead* best, std::vector<double>& ai, AiForms& forms,
                          double& xl, AiStamp& st, std::int64_t& got, bool& beyond) {
  // check inputs: the file against the point of the best point file
  st = ai_file_stamp(name);
  const bool head = read_first_value(io::kAvInfoIn, xl);
  const ParmsRead early = !head  ? ParmsRead::NoHead
                          : !best ? ParmsRead::NoBest
                          : ai_tie(xl, st, best->logl, best->have_sum, best->sum) != AiTie::Same
                              ? ParmsRead::OtherPoint
                              : ParmsRead::Ok;
  if (early != ParmsRead::Ok) {
    close_input(io::kAvInfoIn);
    return early;
  }

  // compute: the elements, the separator line and the forms
  const int np = estimates.nparm;
  const std::int64_t nn = static_cast<std::int64_t>(np) * (np + 1) / 2;
  ai.assign(static_cast<std::size_t>(nn), 0.0);
  beyond = false;
  got = read_elements(io::kAvInfoIn, nn, ai.data(), beyond);
  std::string_view line;
  const bool have_forms = got == nn && next_input_line(io::kAvInfoIn, line) == LineRead::Ok &&
                          read_ai_forms(io::kAvInfoIn, numbers.krand, model.rr_resteps * numbers.mfit, forms);
  close_input(io::kAvInfoIn);
  return got < nn ? ParmsRead::Short : have_forms ? ParmsRead::Ok : ParmsRead::NoForms;
}

// The forms of "AvInfoParms" when it belongs to the best point; false when
// the file is missing, of another point or without its forms.
bool best_point_forms(AiForms& forms) {
  BestHead best;
  const std::string name = fmt::trimmed(filenames.aiparsfile);
  if (!best_head(best) || !open_input(io::kAvInfoIn, name)) return false;
  std::vector<double> ai;
  std::int64_t got = 0;
  bool beyond = false;
  double xl = 0.0;
  AiStamp st;
  return read_parms_file(name, &best, ai, forms, xl, st, got, beyond) == ParmsRead::Ok;
}

}  // namespace

bool read_ai_parms(std::vector<double>& ai, AiForms& forms, double& xl) {
  // check inputs: the log L of the best point
  const std::string name(fmt::trim(filenames.aiparsfile));
  BestHead best;
  const bool have_best = best_head(best);
  open_ai_file(name);

  // compute
  std::int64_t got = 0;
  bool beyond = false;
  AiStamp st;
  switch (read_parms_file(name, have_best ? &best : nullptr, ai, forms, xl, st, got, beyond)) {
    case ParmsRead::Ok: break;
    case ParmsRead::NoHead: no_head(name); return false;
    case ParmsRead::NoBest: return false;
    case ParmsRead::OtherPoint: of_best_point(name, best, xl, st); return false;
    case ParmsRead::Short:
      short_file(name, got, static_cast<std::int64_t>(ai.size()), beyond);
      return false;
    case ParmsRead::NoForms:
      io::screen(fmt::free("Approximation of sampling covariances failed"));
      io::screen(fmt::free("-> no forms and pivot orders of the matrices after the elements of file \"" + name + "\""));
      return false;
  }
  // each step's block of a pivot order holds the matrix's rows
  for (int m = 0; m <= numbers.krand; ++m) {
    const int kk = model.kkfit(m), steps = m == 0 ? model.rr_resteps : 1;
    for (int s = 0; s < steps; ++s)
      if (!pivot_order_sound(forms.order[static_cast<std::size_t>(m)].data() + static_cast<std::ptrdiff_t>(kk) * s, kk)) {
        io::screen(fmt::free("Approximation of sampling covariances failed"));
        io::screen(fmt::free("-> the pivot order of " + ai_matrix_label(m) + " in file \"" + name + "\" is no order of its rows"));
        io::screen(fmt::free("-> one more iterate (run options -c --aireml1) writes the file anew"));
        return false;
      }
  }
  return true;
}

}  // namespace approxai_covs_detail

void check_readai_files() {
  using namespace approxai_covs_detail;
  // check inputs: the covariance-scale route takes the information of
  // "AvInfoCovs" for the components, the reduced-rank route that of
  // "AvInfoParms" for factor elements; canonical parameters are neither
  if (!options.readaipars) return;
  const std::string pars(fmt::trim(filenames.aiparsfile));
  const std::string held(fmt::trim(options.principal ? filenames.aiparsfile : filenames.aicovsfile));

  // compute: the form this run is in, and that of the analysis the files come from
  std::string why;
  const auto& pf = estimates.para_form;
  bool canonical = options.penalize && !penalties.no_canon;
  for (int m = pf.allocated() ? pf.lo() : 0; pf.allocated() && m <= pf.hi(); ++m) canonical = canonical || pf(m) == ParForm::CanonDec;
  if (canonical) {
    why = " ... the parameter file asks for it (PENALTY CANEIG)";
  } else if (AiForms forms; best_point_forms(forms)) {
    for (int m = 0; m <= numbers.krand && why.empty(); ++m)
      if (forms.form[static_cast<std::size_t>(m)] == ParForm::CanonDec)
        why = " ... \"" + pars + "\" gives the form \"CanonDec\" for matrix " + std::to_string(m) + " (\"" +
              fmt::trimmed(model.krandom(m)) + "\")";
  }
  if (why.empty()) return;

  // write: the run stops before its summary is begun
  errl_set(1, fmt::free("--readai not implemented for the canonical decomposition (form \"CanonDec\")"));
  errl_set(2, fmt::free(why));
  errl_set(3, fmt::free(" ... \"" + held +
                        "\" holds the information on its canonical parameters, which the estimation run alone"));
  errl_set(4, fmt::free("     carries to the covariances: its sampling errors are in \"" +
                        std::string(fmt::trim(filenames.estfile)) + "\""));
  write_errlines(1, 4, true);
}

}  // namespace zl

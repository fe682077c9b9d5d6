/*
 * Reads the tables of user-supplied basis functions and finds the table row for a covariable code.
 * setup_usrfuncs numbers the covariable names with basis USR in order of first appearance, joins
 * the codes of their uses and fills one table per name through read_basis_row. usrf_runno looks up
 * rows through the usrfno and usrf_codes stored by that setup, so the setup has to run first.
 */
#include "recode/usrfuncs.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/units.h"
#include "recode/splines.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/usrfuncs_record.h"

namespace zl {

std::string baf_order(int k) { return std::to_string(k); }

LineRead read_basis_row(int iun, int k, double* v) {
  // set up
  TextFile* f = input_file(iun);
  if (!f) return LineRead::Error;
  std::string_view line, tok;
  LineRead r = f->next(line);
  if (r != LineRead::Ok) return r;
  ItemCursor c{line};

  // compute
  for (int j = 0; j < k; ++j) {
    ItemRead g = next_item(*f, c, tok);
    if (g == ItemRead::Eof) return LineRead::Eof;
    // A failure part way leaves the values already converted in v, so v is complete only after Ok.
    if (g == ItemRead::Bad || !io::parse_real(tok, v[j])) return LineRead::Error;
  }
  return LineRead::Ok;
}

void setup_usrfuncs(int /*mreg*/) {
  // check inputs: one basis code per covariable name
  auto& uf = usrfuncs;
  int nq = numbers.nq, mcov = std::max(numbers.mcov, 1);
  CovGroups g = covariable_groups();
  if (g.bad_group >= 0) {
    const CovGroup& e = g.groups[static_cast<std::size_t>(g.bad_group)];
    errl_set(1, "Error : mismatch in covariable type across traits");
    errl_set(2, e.name + " " + e.type + " " + g.bad_type);
    write_errlines(1, 2, true);
  }

  // set up: user functions in order of first appearance, each with the
  // largest order given and the codes of all its uses
  std::vector<const CovGroup*> usr;
  for (const CovGroup& e : g.groups)
    if (e.type == "USR") usr.push_back(&e);
  uf.nusrf = static_cast<int>(usr.size());
  // A zero in usrfno marks a covariable and trait pair without a user function, which is why the
  // functions count from 1.
  uf.usrfno.alloc("usrfno", 1, mcov, 1, nq, 0);
  uf.usrfreg.alloc("usrfreg", 1, uf.nusrf, 0);
  uf.usrf_codes.alloc("usrfcode", 1, uf.nusrf);
  uf.usrfmat.alloc("usrfmat", 1, uf.nusrf);
  for (int f = 1; f <= uf.nusrf; ++f) {
    const CovGroup& e = *usr[static_cast<std::size_t>(f - 1)];
    for (auto [i, q] : e.pairs) {
      uf.usrfno(i, q) = f;
      // The sign of nreg is dropped before the largest is taken: orders -2 and 3 under one name
      // give k = 3.
      uf.usrfreg(f) = std::max(uf.usrfreg(f), std::abs(model.nreg(i, q)));
    }
    uf.usrf_codes(f) = union_of_codes(e.pairs);
  }

  // compute: read each table
  for (int f = 1; f <= uf.nusrf; ++f) {
    int k = uf.usrfreg(f);
    auto nrow = static_cast<int>(uf.usrf_codes(f).size());
    std::string file = usr[static_cast<std::size_t>(f - 1)]->name + "_USR" + baf_order(k) + ".baf";
    if (options.verbose) io::screen(" Read USR function from: \"" + file + "\"");
    if (!open_input(io::kUsrFuncIn, file)) {
      errl_set(1, "Error opening file with user-defined basis function");
      errl_set(2, " ... check file : \"" + file + "\"");
      write_errlines(1, 2, true);
    }
    Arr2<double>& tab = uf.usrfmat(f);
    // Each file record becomes a column here, so ptr(1, r) hands read_basis_row the k adjacent
    // cells it fills.
    tab.alloc("usrfmat", 1, k, 1, nrow, 0.0);
    for (int r = 1; r <= nrow; ++r) {
      LineRead ok = read_basis_row(io::kUsrFuncIn, k, tab.ptr(1, r));
      if (ok != LineRead::Ok) {
        // The unit is closed first because the message writer ends the run here.
        close_input(io::kUsrFuncIn);
        errl_set(1, " Error reading user-defined basis function from \"" + file + "\"");
        errl_set(2, fmt::free(" ... occurred at record no, ", r));
        write_errlines(1, 2, true);
      }
      std::string shown;
      for (int j = 1; j <= k; ++j) shown += " " + fmt::free_item(tab(j, r));
      io::screen(shown);
    }
    close_input(io::kUsrFuncIn);
    if (options.verbose) io::screen(" ... successfully finished reading \"" + file + "\"");
  }
}

// The pair must use a USR basis, since its usrfno picks the code list to search.
int usrf_runno(std::int32_t ii, int icov, int iq) {
  const CodeList& c = usrfuncs.usrf_codes(usrfuncs.usrfno(icov, iq));
  return code_runno(c, c.size(), ii);
}

}  // namespace zl

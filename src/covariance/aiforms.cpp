#include "covariance/aiforms.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "base/zlmroutines.h"
#include "covariance/cholesky.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"

namespace zl {

namespace {

constexpr int kFormEntriesPerLine = 40;  // pivot entries on one line of the file

// Up to want integer items of items appended to order; false at an item
// that is no integer.
bool append_entries(io::FreeItems& items, int want, std::vector<int>& order) {
  std::string_view field;
  for (int k = 0; k < want && items.next(field); ++k) {
    int v = 0;
    if (!io::parse_int(field, v)) return false;
    order.push_back(v);
  }
  return true;
}

}  // namespace

bool parse_form_line(std::string_view line, int want, ParForm& form, bool& logs, std::vector<int>& order) {
  // check inputs: the form and the flag
  std::string s(line);
  std::replace(s.begin(), s.end(), '\t', ' ');
  if (!par_form_of(fmt::strip(columns(s, 1, 8)), form)) return false;
  io::FreeItems items(std::string_view(s).substr(std::min<std::size_t>(s.size(), 8)));
  std::string_view flag;
  if (!items.next(flag)) return false;
  if (flag[0] == '.') flag.remove_prefix(1);
  if (flag.empty()) return false;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(flag[0])));
  if (c != 'T' && c != 'F') return false;
  logs = c == 'T';

  // compute: the pivot entries
  return append_entries(items, want, order);
}

bool read_ai_forms(int iun, int krand, int nval, AiForms& f) {
  f.form.assign(static_cast<std::size_t>(krand) + 1, ParForm::Variance);
  f.logs.assign(static_cast<std::size_t>(krand) + 1, 0);
  f.order.assign(static_cast<std::size_t>(krand) + 1, {});
  for (int m = 0; m <= krand; ++m) {
    auto& order = f.order[static_cast<std::size_t>(m)];
    std::string_view line;
    bool logs = false;
    if (next_input_line(iun, line) != LineRead::Ok ||
        !parse_form_line(line, std::min(nval, kFormEntriesPerLine), f.form[static_cast<std::size_t>(m)], logs, order))
      return false;
    f.logs[static_cast<std::size_t>(m)] = logs;
    // the entries beyond the first 40 continue on lines of their own
    while (static_cast<int>(order.size()) < nval) {
      const std::size_t had = order.size();
      if (next_input_line(iun, line) != LineRead::Ok) return false;
      io::FreeItems items(line);
      if (!append_entries(items, std::min(nval - static_cast<int>(had), kFormEntriesPerLine), order) || order.size() == had)
        return false;
    }
    if (static_cast<int>(order.size()) != nval) return false;
  }
  return true;
}

bool pivot_order_sound(const int* order, int kk) {
  std::vector<char> seen(static_cast<std::size_t>(std::max(kk, 0)) + 1, 0);
  for (int r = 0; r < kk; ++r) {
    const int t = order[r];
    if (t < 1 || t > kk || seen[static_cast<std::size_t>(t)]) return false;
    seen[static_cast<std::size_t>(t)] = 1;
  }
  return true;
}

bool same_forms(const AiForms& f, int krand, int nval) {
  const auto& e = estimates;
  for (int m = 0; m <= krand; ++m) {
    const auto k = static_cast<std::size_t>(m);
    if (f.form[k] != e.para_form(m) || (f.logs[k] != 0) != (e.logdiagonals(m) != 0)) return false;
    for (int r = 1; r <= nval; ++r)
      if (f.order[k][static_cast<std::size_t>(r - 1)] != e.index(r, m)) return false;
  }
  return true;
}

bool factor_elements(const double* half, int kk, int kr, bool diagonal, const int* order, bool logs,
                     std::vector<double>& out) {
  // set up: a copy to factorise in the given order, without a new one
  std::vector<double> ww(half, half + static_cast<std::size_t>(kk) * (kk + 1) / 2);
  std::vector<int> piv(order, order + kk);
  CholSettings s;
  s.reorder = false;
  s.neworder = false;
  int ld = 0;

  // compute: a pivot that is not positive would be repaired, and the
  // factor would be that of another matrix
  const CholReport rep = cholesky(ww.data(), std::numeric_limits<double>::min(), kk, kr, -1, piv.data(), ld, s);
  if (rep.invalid || rep.pivmod) return false;

  // write: the parameters in the order of the parameter vector
  out.clear();
  for (int i = 1; i <= kr; ++i)
    for (int j = i; j <= (diagonal ? i : kk); ++j) {
      const double x = ww[static_cast<std::size_t>(ihmssf(piv[static_cast<std::size_t>(i - 1)], piv[static_cast<std::size_t>(j - 1)], kk) - 1)];
      out.push_back(i == j && logs ? std::log(x) : x);
    }
  return true;
}

}  // namespace zl

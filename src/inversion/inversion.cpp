#include "inversion/inversion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "inversion/invcheck.h"
#include "inversion/invfile.h"
#include "inversion/invsparse.h"
#include "state/arrays.h"
#include "state/filenames.h"
#include "state/inversion_record.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

// ---- ordered sweep inverse ----------------------------------------------------

namespace {

// The sweep of a half-stored matrix in place, as the ordered sweep takes
// it and as it finishes the rows the largest-diagonal sweep leaves:
// element (i, j), i <= j, of the triangle is a[row0(i) + j], so one row
// is one contiguous run, and the diagonal is carried in w.  A row is
// swept alone when its pivot is above the zero, two coupled rows whose
// pivots are not as one 2 x 2 block; a row whose pivot is not above the
// zero at its turn waits (settle).  The sweeps leave the negative inverse
// of the rows swept (write).  A diagonal that leaves the range of a double
// ends the sweeps (beyond): what is swept on from it is no number.
class Sweeper {
 public:
  // a of order n, with the diagonal w[1..n] and the rows swept (1) as an
  // earlier sweep left them; zero and ref (optional, ref[k-1] the scale
  // of row k) the pivot test |w[k]| > zero ref[k-1].
  Sweeper(double* a, std::int64_t n, double zero, const double* ref, std::vector<double> w, std::vector<char> swept)
      : a_(a), n_(n), zero_(zero), ref_(ref), w_(std::move(w)), swept_(std::move(swept)),
        v_(static_cast<std::size_t>(n) + 1), u_(static_cast<std::size_t>(n) + 1) {
    nz_.reserve(static_cast<std::size_t>(n));
  }

  // what the sweeps so far took: rows swept, pivots above 0 and below 0
  // (a block one of each), the sum of ln of the positive pivots and of
  // ln |pivot| (of a block ln |its determinant|)
  std::int64_t nswept = 0, npos = 0, nneg = 0;
  double lnpos = 0.0, lnabs = 0.0;
  // the first row whose diagonal left the range of a double (0: none);
  // nothing is swept after it
  std::int64_t beyond = 0;

  bool pivot(std::int64_t k) const { return std::abs(w_[k]) > limit(k); }
  void wait(std::int64_t k) { waiting_.push_back(k); }

  // sweep1: one sweep on row k, whose pivot w[k] is non-zero
  void sweep1(std::int64_t k) {
    const double d = w_[k];
    if (d > 0.0) {
      ++npos;
      lnpos += std::log(d);
    } else {
      ++nneg;
    }
    lnabs += std::log(std::abs(d));
    const double r = 1.0 / d;
    nz_.clear();
    for (std::int64_t i = 1; i < k; ++i) {
      v_[i] = a_[row0(i) + k];
      if (v_[i] != 0.0) nz_.push_back(i);
    }
    v_[k] = 0.0;
    for (std::int64_t i = k + 1; i <= n_; ++i) {
      v_[i] = a_[row0(k) + i];
      if (v_[i] != 0.0) nz_.push_back(i);
    }
    // Entries outside the pattern of the pivot column would change by zero.
    for (std::size_t p = 0; p < nz_.size(); ++p) {
      const std::int64_t i = nz_[p];
      const double x = v_[i] * r;
      w_[i] -= v_[i] * x;
      if (!std::isfinite(w_[i]) && beyond == 0) beyond = i;
      double* ri = a_ + row0(i);
      for (std::size_t q = p + 1; q < nz_.size(); ++q) ri[nz_[q]] -= x * v_[nz_[q]];
      if (i < k)
        ri[k] = x;
      else
        a_[row0(k) + i] = x;
    }
    w_[k] = -r;
    swept_[static_cast<std::size_t>(k)] = 1;
    ++nswept;
  }

  // settle: the rows that waited, while any of them has become a pivot;
  // when none has but two of them are still coupled (their Schur
  // complement has a zero diagonal and a non-zero element, as [[0, 1],
  // [1, 0]] has), the pair is swept as one block.  The rows left then
  // depend on the rows swept: in their Schur complement nothing is above
  // the zero.
  void settle() {
    while (!waiting_.empty() && !wild()) {
      const std::size_t before = waiting_.size();
      for (std::int64_t k : waiting_)
        if (beyond == 0 && pivot(k)) sweep1(k);
      drop_swept();
      if (beyond != 0) return;
      if (waiting_.size() < before) continue;
      std::int64_t p = 0, q = 0;
      if (!coupled(p, q)) break;
      sweep2(p, q);
      drop_swept();
    }
  }

  // wild: whether a waiting row's diagonal is no finite number (which no
  // pivot test takes, nor leaves as a dependency); beyond names it
  bool wild() {
    for (std::int64_t k : waiting_)
      if (!std::isfinite(w_[k])) {
        if (beyond == 0) beyond = k;
        return true;
      }
    return beyond != 0;
  }

  // more: whether settle would sweep anything: a waiting row whose pivot
  // is above the zero, or a coupled pair
  bool more() const {
    for (std::int64_t k : waiting_)
      if (pivot(k)) return true;
    std::int64_t p = 0, q = 0;
    return coupled(p, q);
  }

  // coupled: the waiting pair p < q whose element is furthest above its
  // limit; false when no element of the waiting rows is above it
  bool coupled(std::int64_t& bp, std::int64_t& bq) const {
    bp = bq = 0;
    double best = 1.0;  // |m| over its limit, which a coupling exceeds
    for (std::size_t s = 0; s < waiting_.size(); ++s)
      for (std::size_t t = s + 1; t < waiting_.size(); ++t) {
        const std::int64_t p = std::min(waiting_[s], waiting_[t]), q = std::max(waiting_[s], waiting_[t]);
        const double lim = ref_ ? zero_ * std::sqrt(ref_[p - 1] * ref_[q - 1]) : zero_;
        const double ratio = std::abs(a_[row0(p) + q]) / lim;
        if (ratio > best) {
          best = ratio;
          bp = p;
          bq = q;
        }
      }
    return bp != 0;
  }

  // write: the rows never swept come back zero; the sweep leaves the
  // negative inverse
  void write() {
    for (std::int64_t k : waiting_) {
      w_[k] = 0.0;
      for (std::int64_t i = 1; i < k; ++i) a_[row0(i) + k] = 0.0;
      for (std::int64_t j = k; j <= n_; ++j) a_[row0(k) + j] = 0.0;
    }
    for (std::int64_t i = 1; i <= n_; ++i) a_[row0(i) + i] = w_[i];
    const std::int64_t len = n_ * (n_ + 1) / 2;
    for (std::int64_t p = 0; p < len; ++p) a_[p] = 0.0 - a_[p];  // no negative zeros
  }

 private:
  std::int64_t row0(std::int64_t i) const { return n_ * (i - 1) - i * (i - 1) / 2 - 1; }
  double& at(std::int64_t i, std::int64_t j) { return i <= j ? a_[row0(i) + j] : a_[row0(j) + i]; }
  double limit(std::int64_t k) const { return ref_ ? zero_ * ref_[k - 1] : zero_; }
  void drop_swept() {
    std::erase_if(waiting_, [&](std::int64_t k) { return swept_[static_cast<std::size_t>(k)] != 0; });
  }

  // sweep2: one sweep on the block of rows p < q, whose pivots are at or
  // below the zero and whose element (p, q) is not: the block [[w_p, m],
  // [m, w_q]] then has a determinant below 0, one positive and one
  // negative eigenvalue
  void sweep2(std::int64_t p, std::int64_t q) {
    const double m = at(p, q), dt = w_[p] * w_[q] - m * m;
    if (!std::isfinite(dt)) {
      beyond = p;
      return;
    }
    const double ipp = w_[q] / dt, iqq = w_[p] / dt, ipq = -m / dt;  // the block's inverse
    const double tr = w_[p] + w_[q];
    ++npos;
    ++nneg;
    lnpos += std::log(0.5 * (tr + std::sqrt(tr * tr - 4.0 * dt)));
    lnabs += std::log(std::abs(dt));
    nz_.clear();
    for (std::int64_t i = 1; i <= n_; ++i) {
      if (i == p || i == q) continue;
      v_[i] = at(i, p);
      u_[i] = at(i, q);
      if (v_[i] != 0.0 || u_[i] != 0.0) nz_.push_back(i);
    }
    for (std::size_t s = 0; s < nz_.size(); ++s) {
      const std::int64_t i = nz_[s];
      const double xp = v_[i] * ipp + u_[i] * ipq, xq = v_[i] * ipq + u_[i] * iqq;
      w_[i] -= xp * v_[i] + xq * u_[i];
      if (!std::isfinite(w_[i]) && beyond == 0) beyond = i;
      double* ri = a_ + row0(i);
      for (std::size_t t = s + 1; t < nz_.size(); ++t) ri[nz_[t]] -= xp * v_[nz_[t]] + xq * u_[nz_[t]];
      at(i, p) = xp;
      at(i, q) = xq;
    }
    w_[p] = -ipp;
    w_[q] = -iqq;
    at(p, q) = -ipq;
    swept_[static_cast<std::size_t>(p)] = swept_[static_cast<std::size_t>(q)] = 1;
    nswept += 2;
  }

  double* a_;
  std::int64_t n_;
  double zero_;
  const double* ref_;
  std::vector<double> w_;
  std::vector<char> swept_;
  std::vector<double> v_, u_;         // the pivot column(s)
  std::vector<std::int64_t> nz_;      // rows with a non-zero entry in the pivot column(s), ascending
  std::vector<std::int64_t> waiting_;  // rows whose pivot was at or below the zero at their turn
};

// settle_dxj: the rows that dxjxhf left unpivoted in a (order n, the
// state of its sweeps in left) finished as the ordered sweep finishes the
// rows that waited: singly where a pivot has become one (order 1: a
// negative value), by 2 x 2 blocks of coupled rows whose pivots are zero
// ([[0, 1], [1, 0]]), so that a holds a generalised inverse, A G A = A.
// Rows that are true dependencies (nothing of their Schur complement
// above zero) leave dxjxhf's result as it is, bit for bit.  det and nrank
// come in as dxjxhf gave them and go out with the rows swept here added
// (ln |pivot|, ln |determinant| of a block); dxjxhf's closing lines go to
// the screen for the final rank.  Returns the row whose diagonal left the
// range of a double, where the sweeps ended (a is then of no use), or 0.
std::int64_t settle_dxj(double* a, std::int64_t n, double zero, const DxjSweeps& left, double& det, int& nrank) {
  // set up: the state dxjxhf left, its rows never pivoted waiting
  std::vector<char> swept(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 1; i <= n; ++i) swept[static_cast<std::size_t>(i)] = left.flag[static_cast<std::size_t>(i)] != 0;
  Sweeper sw(a, n, zero, nullptr, left.d, std::move(swept));
  for (std::int64_t i = 1; i <= n; ++i)
    if (left.flag[static_cast<std::size_t>(i)] == 0) sw.wait(i);

  // check: rows that depend on the rows pivoted (nothing of their Schur
  // complement above the zero) come back as dxjxhf gives them
  if (sw.wild()) return sw.beyond;
  if (!sw.more()) {
    dxjxhf_finish(a, left, nrank, n, true);
    return 0;
  }

  // compute: the rows left swept as the ordered sweep sweeps them
  sw.settle();
  if (sw.beyond != 0) return sw.beyond;
  sw.write();
  nrank += static_cast<int>(sw.nswept);
  det += sw.lnabs;
  dxjxhf_report(n, nrank, left.nneg + static_cast<int>(sw.nneg));
  return 0;
}

}  // namespace

std::int64_t dxjyhf(double* a, const std::int32_t* order, double& det, double zero, int& nrank, std::int64_t n,
                    const double* ref) {
  // set up: the diagonal of a, nothing swept
  std::vector<double> w(static_cast<std::size_t>(n) + 1);
  for (std::int64_t i = 1; i <= n; ++i) w[i] = a[ihmii(i, n) - 1];
  Sweeper sw(a, n, zero, ref, std::move(w), std::vector<char>(static_cast<std::size_t>(n) + 1, 0));

  // compute: one sweep per pivot in the order given; a pivot at or below
  // the zero at its turn waits, since the rows after it can make it one
  // (the second row of [[0, 1], [1, 2]] leaves -0.5 in the first)
  for (std::int64_t s = 1; s <= n; ++s) {
    if (s % 1000 == 0) io::screen(fmt::free(" inverse - at row ", s, n));
    const std::int64_t k = order[s - 1];
    if (sw.pivot(k))
      sw.sweep1(k);
    else
      sw.wait(k);
    if (sw.beyond != 0) return sw.beyond;
  }
  sw.settle();
  if (sw.beyond != 0) return sw.beyond;

  // write
  sw.write();
  nrank = static_cast<int>(sw.nswept);
  det = sw.lnpos;
  if (sw.npos != nrank) {
    errl_set(1, fmt::free(" Matrix had negative pivots - determinant set to zero"));
    errl_set(2, fmt::free(" ... rank & size of matrix  =", nrank, n));
    errl_set(3, fmt::free(" ... no. of positive pivots =", sw.npos));
    write_errlines(1, 3, false);
    det = 0.0;
  }
  return 0;
}

std::vector<std::int32_t> rev_order(const std::vector<std::int32_t>& noff) {
  // set up: within one count, rows that arrived while that count was the
  // largest placed keep their order at the back; rows that arrived after a
  // larger count was placed go to the front, the latest first
  std::int64_t n = static_cast<std::int64_t>(noff.size());
  std::vector<std::int64_t> key(static_cast<std::size_t>(n));
  std::int32_t runmax = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    bool back = i == 0 || noff[i] >= runmax;
    key[i] = back ? n + i : -i;
    runmax = std::max(runmax, noff[i]);
  }
  // compute: sort by count, then by that key (O(n log n) for the
  // quadratic insertion)
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>(i + 1);
  std::sort(order.begin(), order.end(), [&](std::int32_t x, std::int32_t y) {
    if (noff[x - 1] != noff[y - 1]) return noff[x - 1] < noff[y - 1];
    return key[x - 1] < key[y - 1];
  });
  return order;
}

std::vector<double> row_scales(std::vector<double> diag) {
  // set up: the largest finite |diag|, the scale of a row without one
  double most = 0.0;
  for (double& d : diag) {
    d = std::isfinite(d) ? std::abs(d) : 0.0;
    most = std::max(most, d);
  }
  if (!(most > 0.0)) most = 1.0;
  // compute
  for (double& d : diag)
    if (!(d > 0.0)) d = most;
  return diag;
}

PackedCholesky packed_cholesky(double* ap, int n, double zero, const double* ref) {
  // compute: column by column, as dpptrf does, with the test of a pivot
  // on the operational zero in place of its test on 0
  PackedCholesky f;
  blas::ThreadScope threads(static_cast<double>(n) * n * n / 3.0);
  std::int64_t jj = 0;  // position of the diagonal of column j
  for (int j = 1; j <= n; ++j) {
    const int below = n - j;
    const double d = ap[jj];
    const double z = ref ? zero * ref[j - 1] : zero;
    if (d < -z || std::isnan(d)) {
      f.negative = j;
      return f;
    }
    if (d <= z) {
      // a dependent row: its column leaves the factor, and the rows after
      // it are factorised as if it were not there
      std::fill(ap + jj, ap + jj + below + 1, 0.0);
    } else {
      ++f.rank;
      ap[jj] = std::sqrt(d);
      if (below > 0) {
        lapack::dscal(below, 1.0 / ap[jj], ap + jj + 1);
        lapack::dspr('L', below, -1.0, ap + jj + 1, ap + jj + below + 1);
      }
    }
    jj += below + 1;
  }
  return f;
}

namespace inverse_only_detail {

constexpr std::int64_t kMaxFullSt = 10000;  // dense store: "DXJ", "REV", "EIG"
constexpr std::int64_t kMaxFullLp = 40000;  // dense store: "LAP"
static_assert(kMaxFullLp <= kNamedRows, "the first pass marks the rows a dense order can reach");
// Above this order the Jacobi decomposition takes long: warn and pause.
constexpr std::int64_t kEigCaution = 1000;

// option_of: the run option of a method, as the messages name it.
std::string option_of(const std::string& mode) {
  if (mode == "REV") return "--invrev";
  if (mode == "EIG") return "--inveig";
  if (mode == "LAP") return "--invlap";
  if (mode == "SPA") return "--invspa";
  return "--inv";
}

// get_fmatrix: the second reading pass into the dense store, half-stored
// (element (i, j) and (j, i) share one place); the last value given wins,
// and with sup given each value so replaced is kept there.  An order above
// the limit of the method stops the run; so does, for "LAP", a row that no
// record names, before the store of the order's size is taken.
Arr1<double> get_fmatrix(MatrixFile& mf, std::vector<Superseded>* sup) {
  // check inputs
  std::int64_t limit = inversion.invmode == "LAP" ? kMaxFullLp : kMaxFullSt;
  if (mf.nrow > limit) {
    errl_set(1, fmt::free(" ... too many rows/columns for full-stored inversion"));
    errl_set(2, fmt::free("     current limit is set to: ", limit));
    write_errlines(1, 2, true);
  }
  if (inversion.invmode == "LAP")
    if (const std::int64_t row = mf.first_empty_row(); row != 0) stop_empty_row(mf, "--invlap", row);
  // set up
  std::int64_t n = mf.nrow;
  Arr1<double> matrix("MATRIX", 1, n * (n + 1) / 2, 0.0);
  // compute
  mf.rewind();
  MatrixRecord rec;
  for (std::int64_t k = 0; k < mf.nrec; ++k) {
    mf.next(k, true, rec);
    double& m = matrix(ihmssf(rec.row, rec.col, n));
    if (m != 0.0) {
      io::screen(fmt::free("   element specified before ?", rec.row, rec.col, m, rec.value));
      if (sup) sup->push_back({rec.row, rec.col, m});
    }
    m = rec.value;
  }
  mf.close();
  return matrix;
}

// diagonal_of: the diagonal of the half-stored matrix a of order n.
std::vector<double> diagonal_of(const Arr1<double>& a, std::int64_t n) {
  std::vector<double> d(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) d[static_cast<std::size_t>(i - 1)] = a(ihmii(i, n));
  return d;
}

// invert_lap: packed Cholesky factorisation and inverse; the rank is the
// order and the log determinant that of the factor.  A matrix that is not
// positive definite stops the run, and so does a singular one, naming its
// rank and the methods that take it: the factor of a singular matrix has
// a pivot of rounding size, whose inverse would be no inverse at all.
// Each pivot is judged against the operational zero times its row's
// diagonal, so that the matrix's units do not decide its rank.
void invert_lap(Arr1<double>& a, std::int64_t nrow, double& det, int& nrank) {
  // compute: the factor, each pivot against the operational zero
  int n = static_cast<int>(nrow);
  const std::vector<double> ref = row_scales(diagonal_of(a, nrow));
  const PackedCholesky f = packed_cholesky(a.data(), n, numbers.zero, ref.data());
  if (f.negative > 0) {
    errl_set(1, fmt::free("Routine DPPTRF returned error code", f.negative));
    errl_set(2, fmt::free("... matrix to be inverted must be positive definite"));
    write_errlines(1, 2, true);
  }
  if (f.rank < n) {
    errl_set(1, fmt::free("INVERSE - Matrix of order", n, "has rank", f.rank, "-", n - f.rank,
                          "pivot(s) not above the operational zero", numbers.zero, "times their row's diagonal"));
    errl_set(2, fmt::free("... \"--invlap\" inverts a matrix of full rank only; \"--inv\", \"--invert\" and \"--invrev\""));
    errl_set(3, fmt::free("    give a generalised inverse of a singular matrix"));
    write_errlines(1, 3, true);
  }
  nrank = n;
  det = 0.0;
  for (std::int64_t i = 1; i <= nrow; ++i) det += 2.0 * std::log(a(ihmii(i, nrow)));
  if (lapack::dpptri('L', n, a.data()) != 0) zlm_stop("error dpptri");
}

// scale_half: a(i, j) = a(i, j) s(i) s(j) for the half-stored a of order n;
// returns the first element, row by row, that is then no finite number
// (row 0: none).
ElementAt scale_half(Arr1<double>& a, const std::vector<double>& s, std::int64_t n) {
  ElementAt first;
  for (std::int64_t i = 1; i <= n; ++i) {
    double* ai = a.data() + (ihmii(i, n) - 1) - i;  // ai[j] = element (i, j), j >= i
    const double si = s[static_cast<std::size_t>(i - 1)];
    for (std::int64_t j = i; j <= n; ++j) {
      ai[j] = times_scales(ai[j], si, s[static_cast<std::size_t>(j - 1)]);
      if (!std::isfinite(ai[j]) && first.row == 0) first = {i, j};
    }
  }
  return first;
}

// Where a method met a value beyond the range of a double (at.row 0: it
// met none).
struct Outside {
  Beyond what = Beyond::Element;
  ElementAt at;
};

// invert_dxj: generalised inverse by sweeping on the largest diagonal, of
// the matrix scaled to a unit diagonal (S A S, S = diag(ref)^-1/2), so
// that each pivot meets the operational zero relative to its row's
// diagonal; the inverse is S (S A S)^- S, the log determinant that of the
// sweep plus ln ref(i) of each row pivoted (a row left out comes back
// zero, a row pivoted does not).  Returns where the scaled matrix or a
// diagonal of the sweep left the range of a double (a is then of no use);
// the inverse's own elements are the caller's to judge.
Outside invert_dxj(Arr1<double>& a, std::int64_t n, double& det, int& nrank) {
  // set up
  const std::vector<double> ref = row_scales(diagonal_of(a, n));
  std::vector<double> s(ref.size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 1.0 / std::sqrt(ref[i]);
  if (const ElementAt at = scale_half(a, s, n); at.row != 0) return {Beyond::Scaled, at};
  // compute: the largest-diagonal sweep; below full rank the rows it
  // leaves are finished as the ordered sweep finishes its rows
  DxjSweeps left;
  std::int64_t beyond = 0;
  dxjxhf(a.data(), det, numbers.zero, nrank, n, true, nullptr, &left, &beyond);
  if (beyond == 0 && nrank < n) beyond = settle_dxj(a.data(), n, numbers.zero, left, det, nrank);
  if (beyond != 0) return {Beyond::Sweep, {beyond, beyond}};
  // write: back in the matrix's units
  scale_half(a, s, n);
  for (std::int64_t i = 1; i <= n; ++i) {
    bool pivoted = false;
    for (std::int64_t j = 1; j <= n && !pivoted; ++j) pivoted = a(ihmssf(i, j, n)) != 0.0;
    if (pivoted) det += std::log(ref[static_cast<std::size_t>(i - 1)]);
  }
  return {};
}

// vveigvv: a(i, j) = sum over k = 1..r of eig(k) vv(i, k) vv(j, k), for
// i <= j <= n, half-stored; vv full with leading dimension n.
void vveigvv(double* a, const double* eig, const double* vv, std::int64_t n, std::int64_t r) {
  std::fill(a, a + n * (n + 1) / 2, 0.0);
  for (std::int64_t i = 1; i <= n; ++i) {
    double* ai = a + (ihmii(i, n) - 1) - i;  // ai[j] = element (i, j), j >= i
    for (std::int64_t k = 1; k <= r; ++k) {
      const double* vk = vv + (k - 1) * n - 1;  // vk[j] = vv(j, k)
      double t = eig[k - 1] * vk[i];
      if (t == 0.0) continue;
      for (std::int64_t j = i; j <= n; ++j) ai[j] += t * vk[j];
    }
  }
}

// invert_eig: inverse through the eigen-decomposition, eigenvalues below
// eigmin raised to it; when any was raised, the matrix so changed goes to
// the input name with ".new" appended.  rank and log determinant are
// those of the matrix inverted, the raised one: every eigenvalue counts,
// at least eigmin (the eigenvalues not below it alone would give 0 for a
// floor above all of them beside a full rank).  The probe becomes that of
// the matrix inverted.  Returns where the matrix raised left the range of
// a double (nothing written then).
Outside invert_eig(const MatrixFile& mf, Arr1<double>& a, double& det, int& nrank, InverseProbe& probe) {
  // check inputs
  std::int64_t n = mf.nrow;
  double eigmin = inversion.eigmin;
  if (n > kEigCaution) {
    io::screen(fmt::free(" eigen-decomposition chosen for matrix >", kEigCaution));
    zlm_caution();
  }
  // set up
  std::vector<double> eig, vv;
  try {
    eig.assign(static_cast<std::size_t>(n), 0.0);
    vv.assign(static_cast<std::size_t>(n * n), 0.0);
  } catch (const std::bad_alloc&) {
    zlm_stop("alloc eig");
  }
  // compute
  int ineg = 0;
  if (const EigStatus est = eigem(a.data(), eig.data(), numbers.zero, eigmin, det, n, vv.data(), n, ineg);
      est != EigStatus::Ok)
    eigem_stop(est, n);
  int above = 0;  // eigenvalues not below the minimum
  det = 0.0;
  for (double e : eig) {
    if (e >= eigmin) ++above;
    det += std::log(std::max(e, eigmin));
  }
  if (options.verbose) {
    io::screen(fmt::free(" Eigen-decomposition of matrix of size ", n));
    io::screen(fmt::free(" Eigenvalues not below the minimum     ", above));
    io::screen(fmt::free(" Log determinant (eigenvalues raised)  ", det));
    io::screen(fmt::free(" Operational zero                      ", numbers.zero));
    io::screen(fmt::free(" Minimum specified for eigenvalues     ", eigmin));
    io::screen(fmt::free(" Eigenvalues: "));
    for (std::int64_t i = 0; i < n; i += 8) {
      std::string line;
      for (std::int64_t k = i; k < std::min(n, i + 8); ++k) line += fmt::G(eig[k], 12, 5);
      io::screen(line);
    }
  }
  if (above < n) {
    for (double& e : eig) e = std::max(e, eigmin);
    vveigvv(a.data(), eig.data(), vv.data(), n, n);
    if (const ElementAt at = first_not_finite(a.data(), n); at.row != 0) return {Beyond::Raised, at};
    probe = probe_matrix(a.data(), n);
    std::string ff = mf.name + ".new";
    open_output(ff);
    write_half(a.data(), n, false);
    io::close_unit(kMatOut);
    io::screen(fmt::free("INVERSE: \"New\" matrix written out to file\"" + ff + "\""));
  }
  nrank = 0;
  for (double& e : eig)
    if (e > 0.0) {
      ++nrank;
      e = 1.0 / e;
    }
  vveigvv(a.data(), eig.data(), vv.data(), n, nrank);
  return {};
}

// invert_rev: sweep inverse with the rows taken by increasing number of
// off-diagonal non-zero elements.  Returns where a diagonal of the sweep
// left the range of a double (a is then of no use).
Outside invert_rev(Arr1<double>& a, std::int64_t n, double& det, int& nrank) {
  // set up
  std::vector<std::int32_t> noff;
  try {
    noff.assign(static_cast<std::size_t>(n), 0);
  } catch (const std::bad_alloc&) {
    zlm_stop("alloc noff");
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    const double* ai = a.data() + (ihmii(i, n) - 1) - i;
    for (std::int64_t j = i + 1; j <= n; ++j)
      if (ai[j] != 0.0) {
        ++noff[i - 1];
        ++noff[j - 1];
      }
  }
  // compute: each pivot against the operational zero times its row's
  // diagonal
  std::vector<std::int32_t> order = rev_order(noff);
  const std::vector<double> ref = row_scales(diagonal_of(a, n));
  if (const std::int64_t row = dxjyhf(a.data(), order.data(), det, numbers.zero, nrank, n, ref.data()); row != 0)
    return {Beyond::Sweep, {row, row}};
  return {};
}

// full_run: methods "DXJ", "REV", "EIG" and "LAP" on the dense store, the
// output of the upper triangle and the closing report.  The result is
// written only when every element and the log determinant are finite
// numbers and it passes its check against a probe of the matrix taken
// before the method overwrites it (check_inverse): no second copy of the
// matrix.  The sweeps, which take any symmetric matrix, are checked as
// generalised inverses; "LAP" and "EIG" as inverses of full rank.
void full_run(MatrixFile& mf) {
  // set up
  const std::string& mode = inversion.invmode;
  const std::string how = option_of(mode);
  const bool sweep = mode != "LAP" && mode != "EIG";
  std::vector<Superseded> sup;
  Arr1<double> a = get_fmatrix(mf, sweep ? &sup : nullptr);
  std::int64_t n = mf.nrow;
  double det = 0.0;
  int nrank = 0;
  InverseProbe probe = probe_matrix(a.data(), n);
  // compute
  Outside out;
  if (mode == "LAP") {
    invert_lap(a, n, det, nrank);
  } else if (mode == "EIG") {
    out = invert_eig(mf, a, det, nrank, probe);
  } else if (mode == "REV") {
    out = invert_rev(a, n, det, nrank);
  } else {
    out = invert_dxj(a, n, det, nrank);
  }
  // check: numbers a double holds, then the products
  if (out.at.row != 0) stop_beyond(mf, how, out.what, out.at);
  if (const ElementAt at = first_not_finite(a.data(), n); at.row != 0) stop_beyond(mf, how, Beyond::Element, at);
  if (!std::isfinite(det)) stop_beyond(mf, how, Beyond::LogDet, {});
  check_inverse(mf, how, probe, sup, a.data(), n, numbers.zero, sweep);
  // write
  std::string ff = mf.name + ".inv";
  open_output(ff);
  io::screen(fmt::free("INVERSE: Output file is \"" + ff + "\""));
  std::int64_t count = write_half(a.data(), n, true);
  io::close_unit(kMatOut);
  io::screen(fmt::free("   No. of non-zero elements =", count));
  io::screen(fmt::free("   Operational zero used    =", numbers.zero));
  io::screen(fmt::free("   Rank of matrix found     =", nrank));
  io::screen(fmt::free("   Log determinant          =", det));
}

}  // namespace inverse_only_detail

void inverse_only() {
  using namespace inverse_only_detail;
  // check inputs
  errl_set(1, fmt::free("ZELMOR: Run to invert a matrix only"));
  write_errlines(1, 1, false);
  if (inversion.invmode == "EIG" && !(inversion.eigmin > 0.0)) {
    // Raising eigenvalues to a minimum that is not positive leaves a
    // singular matrix behind: no inverse comes of it.
    errl_set(1, fmt::free("INVERSE - Minimum eigenvalue for method \"EIG\" must be positive - found", inversion.eigmin));
    write_errlines(1, 1, true);
  }
  // set up: first pass over the file
  MatrixFile mf = open_matrix_file(std::string(fmt::strip(filenames.invinfile)));
  mf.first_pass();
  io::screen(fmt::free("INVERSION of  \"" + mf.name + "\""));
  io::screen(fmt::free("   No. of elements read  = ", mf.nrec));
  io::screen(fmt::free("   Max. row no. found    = ", mf.mrow));
  io::screen(fmt::free("   Max. column no. found = ", mf.mcol));
  // compute and write
  if (inversion.matmode == "SPAR")
    sparse_run(mf);
  else
    full_run(mf);
}

}  // namespace zl

#include "inversion/inversion.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "dense/blaslapack.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "inversion/invfile.h"
#include "inversion/invsparse.h"
#include "state/arrays.h"
#include "state/filenames.h"
#include "state/inversion_record.h"
#include "state/numbers.h"
#include "state/options.h"

namespace zl {

// ---- ordered sweep inverse ----------------------------------------------------

void dxjyhf(double* a, const std::int32_t* order, double& det, double zero, int& nrank, std::int64_t n,
            const double* ref) {
  // set up: element (i, j), i <= j, of the half-stored triangle is
  // a[row0(i) + j], so one row is one contiguous run
  auto row0 = [n](std::int64_t i) { return n * (i - 1) - i * (i - 1) / 2 - 1; };
  auto at = [&](std::int64_t i, std::int64_t j) -> double& { return i <= j ? a[row0(i) + j] : a[row0(j) + i]; };
  auto limit = [&](std::int64_t k) { return ref ? zero * ref[k - 1] : zero; };
  std::vector<double> w(static_cast<std::size_t>(n) + 1), v(static_cast<std::size_t>(n) + 1);
  std::vector<char> swept(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::int64_t> nz;       // rows with a non-zero entry in the pivot column, ascending
  std::vector<std::int64_t> waiting;  // rows whose pivot was at or below the zero at its turn
  nz.reserve(static_cast<std::size_t>(n));
  std::int64_t nswept = 0, ndet = 0;
  det = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) w[i] = a[row0(i) + i];

  // sweep1: one sweep on row k, whose pivot w[k] is non-zero
  auto sweep1 = [&](std::int64_t k) {
    const double d = w[k];
    if (d > 0.0) {
      ++ndet;
      det += std::log(d);
    }
    const double r = 1.0 / d;
    nz.clear();
    for (std::int64_t i = 1; i < k; ++i) {
      v[i] = a[row0(i) + k];
      if (v[i] != 0.0) nz.push_back(i);
    }
    v[k] = 0.0;
    for (std::int64_t i = k + 1; i <= n; ++i) {
      v[i] = a[row0(k) + i];
      if (v[i] != 0.0) nz.push_back(i);
    }
    // Entries outside the pattern of the pivot column would change by zero.
    for (std::size_t p = 0; p < nz.size(); ++p) {
      const std::int64_t i = nz[p];
      const double x = v[i] * r;
      w[i] -= v[i] * x;
      double* ri = a + row0(i);
      for (std::size_t q = p + 1; q < nz.size(); ++q) ri[nz[q]] -= x * v[nz[q]];
      if (i < k)
        ri[k] = x;
      else
        a[row0(k) + i] = x;
    }
    w[k] = -r;
    swept[static_cast<std::size_t>(k)] = 1;
    ++nswept;
  };

  // sweep2: one sweep on the block of rows p < q, whose pivots are at or
  // below the zero and whose element (p, q) is not: the block [[w_p, m],
  // [m, w_q]] then has a determinant below 0, one positive and one
  // negative eigenvalue
  std::vector<double> u(static_cast<std::size_t>(n) + 1);
  auto sweep2 = [&](std::int64_t p, std::int64_t q) {
    const double m = at(p, q), dt = w[p] * w[q] - m * m;
    const double ipp = w[q] / dt, iqq = w[p] / dt, ipq = -m / dt;  // the block's inverse
    const double tr = w[p] + w[q];
    ++ndet;
    det += std::log(0.5 * (tr + std::sqrt(tr * tr - 4.0 * dt)));
    nz.clear();
    for (std::int64_t i = 1; i <= n; ++i) {
      if (i == p || i == q) continue;
      v[i] = at(i, p);
      u[i] = at(i, q);
      if (v[i] != 0.0 || u[i] != 0.0) nz.push_back(i);
    }
    for (std::size_t s = 0; s < nz.size(); ++s) {
      const std::int64_t i = nz[s];
      const double xp = v[i] * ipp + u[i] * ipq, xq = v[i] * ipq + u[i] * iqq;
      w[i] -= xp * v[i] + xq * u[i];
      double* ri = a + row0(i);
      for (std::size_t t = s + 1; t < nz.size(); ++t) ri[nz[t]] -= xp * v[nz[t]] + xq * u[nz[t]];
      at(i, p) = xp;
      at(i, q) = xq;
    }
    w[p] = -ipp;
    w[q] = -iqq;
    at(p, q) = -ipq;
    swept[static_cast<std::size_t>(p)] = swept[static_cast<std::size_t>(q)] = 1;
    nswept += 2;
  };

  // compute: one sweep per pivot in the order given; a pivot at or below
  // the zero at its turn waits, since the rows after it can make it one
  // (the second row of [[0, 1], [1, 2]] leaves -0.5 in the first)
  for (std::int64_t s = 1; s <= n; ++s) {
    if (s % 1000 == 0) io::screen(fmt::free(" inverse - at row ", s, n));
    const std::int64_t k = order[s - 1];
    if (std::abs(w[k]) > limit(k))
      sweep1(k);
    else
      waiting.push_back(k);
  }

  // compute: the rows that waited, while any of them has become a pivot;
  // when none has but two of them are still coupled (the Schur complement
  // of the rows swept has a zero diagonal and a non-zero element, as
  // [[0, 1], [1, 0]] has), the pair is swept as one block.  The rows left
  // then depend on the rows swept: in their Schur complement nothing is
  // above the zero.
  while (!waiting.empty()) {
    const std::size_t before = waiting.size();
    for (std::int64_t k : waiting)
      if (std::abs(w[k]) > limit(k)) sweep1(k);
    std::erase_if(waiting, [&](std::int64_t k) { return swept[static_cast<std::size_t>(k)] != 0; });
    if (waiting.size() < before) continue;
    std::int64_t bp = 0, bq = 0;
    double best = 1.0;  // |m| over its limit, which a coupling exceeds
    for (std::size_t s = 0; s < waiting.size(); ++s)
      for (std::size_t t = s + 1; t < waiting.size(); ++t) {
        const std::int64_t p = std::min(waiting[s], waiting[t]), q = std::max(waiting[s], waiting[t]);
        const double lim = ref ? zero * std::sqrt(ref[p - 1] * ref[q - 1]) : zero;
        const double ratio = std::abs(at(p, q)) / lim;
        if (ratio > best) {
          best = ratio;
          bp = p;
          bq = q;
        }
      }
    if (bp == 0) break;
    sweep2(bp, bq);
    std::erase_if(waiting, [&](std::int64_t k) { return swept[static_cast<std::size_t>(k)] != 0; });
  }

  // write: the rows never swept come back zero; the sweep leaves the
  // negative inverse
  for (std::int64_t k : waiting) {
    w[k] = 0.0;
    for (std::int64_t i = 1; i < k; ++i) a[row0(i) + k] = 0.0;
    for (std::int64_t j = k; j <= n; ++j) a[row0(k) + j] = 0.0;
  }
  for (std::int64_t i = 1; i <= n; ++i) a[row0(i) + i] = w[i];
  std::int64_t len = n * (n + 1) / 2;
  for (std::int64_t p = 0; p < len; ++p) a[p] = 0.0 - a[p];  // no negative zeros
  nrank = static_cast<int>(nswept);
  if (ndet != nrank) {
    errl_set(1, fmt::free(" Matrix had negative pivots - determinant set to zero"));
    errl_set(2, fmt::free(" ... rank & size of matrix  =", nrank, n));
    errl_set(3, fmt::free(" ... no. of positive pivots =", ndet));
    write_errlines(1, 3, false);
    det = 0.0;
  }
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
// Above this order the Jacobi decomposition takes long: warn and pause.
constexpr std::int64_t kEigCaution = 1000;

// get_fmatrix: the second reading pass into the dense store, half-stored
// (element (i, j) and (j, i) share one place); the last value given wins.
// An order above the limit of the method stops the run.
Arr1<double> get_fmatrix(MatrixFile& mf) {
  // check inputs
  std::int64_t limit = inversion.invmode == "LAP" ? kMaxFullLp : kMaxFullSt;
  if (mf.nrow > limit) {
    errl_set(1, fmt::free(" ... too many rows/columns for full-stored inversion"));
    errl_set(2, fmt::free("     current limit is set to: ", limit));
    write_errlines(1, 2, true);
  }
  // set up
  std::int64_t n = mf.nrow;
  Arr1<double> matrix("MATRIX", 1, n * (n + 1) / 2, 0.0);
  // compute
  mf.rewind();
  MatrixRecord rec;
  for (std::int64_t k = 0; k < mf.nrec; ++k) {
    mf.next(k, true, rec);
    double& m = matrix(ihmssf(rec.row, rec.col, n));
    if (m != 0.0) io::screen(fmt::free("   element specified before ?", rec.row, rec.col, m, rec.value));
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

// scale_half: a(i, j) = a(i, j) s(i) s(j) for the half-stored a of order n.
void scale_half(Arr1<double>& a, const std::vector<double>& s, std::int64_t n) {
  for (std::int64_t i = 1; i <= n; ++i) {
    double* ai = a.data() + (ihmii(i, n) - 1) - i;  // ai[j] = element (i, j), j >= i
    const double si = s[static_cast<std::size_t>(i - 1)];
    for (std::int64_t j = i; j <= n; ++j) ai[j] *= si * s[static_cast<std::size_t>(j - 1)];
  }
}

// invert_dxj: generalised inverse by sweeping on the largest diagonal, of
// the matrix scaled to a unit diagonal (S A S, S = diag(ref)^-1/2), so
// that each pivot meets the operational zero relative to its row's
// diagonal; the inverse is S (S A S)^- S, the log determinant that of the
// sweep plus ln ref(i) of each row pivoted (a row left out comes back
// zero, a row pivoted does not).
void invert_dxj(Arr1<double>& a, std::int64_t n, double& det, int& nrank) {
  // set up
  const std::vector<double> ref = row_scales(diagonal_of(a, n));
  std::vector<double> s(ref.size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 1.0 / std::sqrt(ref[i]);
  scale_half(a, s, n);
  // compute
  dxjxhf(a.data(), det, numbers.zero, nrank, n, true);
  // write: back in the matrix's units
  scale_half(a, s, n);
  for (std::int64_t i = 1; i <= n; ++i) {
    bool pivoted = false;
    for (std::int64_t j = 1; j <= n && !pivoted; ++j) pivoted = a(ihmssf(i, j, n)) != 0.0;
    if (pivoted) det += std::log(ref[static_cast<std::size_t>(i - 1)]);
  }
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
// floor above all of them beside a full rank).
void invert_eig(const MatrixFile& mf, Arr1<double>& a, double& det, int& nrank) {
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
}

// invert_rev: sweep inverse with the rows taken by increasing number of
// off-diagonal non-zero elements.
void invert_rev(Arr1<double>& a, std::int64_t n, double& det, int& nrank) {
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
  dxjyhf(a.data(), order.data(), det, numbers.zero, nrank, n, ref.data());
}

// full_run: methods "DXJ", "REV", "EIG" and "LAP" on the dense store, the
// output of the upper triangle and the closing report.
void full_run(MatrixFile& mf) {
  // set up
  Arr1<double> a = get_fmatrix(mf);
  std::int64_t n = mf.nrow;
  double det = 0.0;
  int nrank = 0;
  // compute
  const std::string& mode = inversion.invmode;
  if (mode == "LAP") {
    invert_lap(a, n, det, nrank);
  } else if (mode == "EIG") {
    invert_eig(mf, a, det, nrank);
  } else if (mode == "REV") {
    invert_rev(a, n, det, nrank);
  } else {
    invert_dxj(a, n, det, nrank);
  }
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

#include "recode/lsqfixed.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/recfiles.h"
#include "sparse/linkedlist.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/model.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/solutions.h"

namespace zl {

namespace {

// The store holds row r of the check as row r - shift (rows from 1); the
// mean rows lie below 1.
struct Rows {
  std::int32_t nrow = 1, neqfix = 0;
  std::int64_t nnrow = 0;
  std::int32_t shift = 0;
  std::int32_t at(std::int32_t r) const { return r - shift; }
};

// Room for n more elements in the store, grown on demand.
void ensure_room(std::int64_t n) {
  auto& L = linked_list;
  std::int64_t need = L.nrczhz + n;
  if (need <= L.zhz.size()) return;
  std::int64_t cap = std::max(need, L.zhz.size() + L.zhz.size() / 2 + 1024);
  L.zhz.grow(cap);
  L.ivcol.grow(cap);
  L.inext.grow(cap);
  L.lmxcol = cap;
}

void increase_ieqzero() {
  auto& mm = mmequations;
  std::int64_t cap = std::llround(1.3f * static_cast<float>(mm.mmfix));
  mm.ieqzero.grow(std::max(cap, mm.mmfix + 1), 0);
  mm.mmfix = mm.ieqzero.hi();
}

void covcaution() {
  for (const char* s : {"    Rows/columns to be zero-ed out to account for the",
                        "    additional dependency among fixed effects found",
                        "    corresponds to a (nested ?) regression coefficient !",
                        "    This may cause problems - it would be highly advisable to",
                        "    identify the level(s) of fixed effects fitted which",
                        "    cause this & specify these explicitely (in the .par file)", "    as to be zero-ed out instead !!!"})
    io::screen(s);
  zlm_caution();
}

}  // namespace

void lsq_fixed() {
  // check inputs: the check may be switched off
  auto& mm = mmequations;
  int nq = numbers.nq;
  Rows rw;
  Arr1<std::int32_t> neq_mmean("neq_mmea", 1, nq, 0);
  for (int q = 1; q <= nq; ++q)
    if (model.mean(q)) neq_mmean(q) = --rw.nrow;
  rw.neqfix = mm.neq_cov + mm.neq_fix;
  rw.nnrow = static_cast<std::int64_t>(rw.neqfix) - rw.nrow + 1;
  rw.shift = rw.nrow - 1;
  if (options.skiplsq) {
    errl_set(1, fmt::free("Skipping LSQ analysis for fixed effects"));
    errl_set(2, fmt::free(" --> This will only work if there are no unidentified dependencies!"));
    write_errlines(1, 2, false);
    // the estimates summary takes this as the rank of X
    numbers.nrankx = static_cast<std::int32_t>(rw.nnrow - mm.nzero);
    return;
  }

  // set up: the store, rows 1..nnrow, upper triangle
  auto& L = linked_list;
  std::int64_t n0 = std::max<std::int64_t>(16 * rw.nnrow, 1024);
  L.dia.alloc("DIA", 1, rw.nnrow, 0.0);
  L.ifirst.alloc("IFIRST", 1, rw.nnrow, 0);
  L.zhz.alloc("ZHZ", 1, n0, 0.0);
  L.ivcol.alloc("IVCOL", 1, n0, 0);
  L.inext.alloc("INEXT", 1, n0, 0);
  L.nrczhz = 0;
  L.lmxcol = n0;
  L.lmx1st = rw.nnrow;
  L.lnktxt = "LSQFix";
  auto& sz = solutions.setzero;
  sz.alloc("setzero", rw.nrow, rw.neqfix, 0);
  std::vector<std::int32_t> ivec(static_cast<std::size_t>(2 * rw.nnrow + 2));
  std::vector<double> xvec(ivec.size()), rvec(ivec.size());
  std::vector<std::size_t> order(ivec.size());
  std::size_t per_record = static_cast<std::size_t>(std::max(numbers.mfix, 0) + std::max(numbers.mreg, 0) + 1);
  std::vector<std::int32_t> ie(per_record);
  std::vector<double> xe(per_record);

  // compute: X'X, record by record (unweighted; trait values unused)
  auto& d = datavecs;
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 52, 53);
    for (int iobs = 1; iobs <= d.nobs; ++iobs) {
      int q = d.ynq(iobs);
      int col = iobs;
      int nn = 0;
      auto add = [&](std::int32_t r, double x) {
        ie[static_cast<std::size_t>(nn)] = rw.at(r);
        xe[static_cast<std::size_t>(nn++)] = x;
      };
      for (int i = 1; i <= numbers.nfix(q); ++i) add(d.jvec(d.ieqnr(i, col)), 1.0);
      for (int i = 1; i <= numbers.nfr(q); ++i)
        if (d.xcov(i, col) != 0.0) add(d.icov(i, col), d.xcov(i, col));
      if (model.mean(q)) add(neq_mmean(q), 1.0);
      // rows ascending, equal rows in their order
      std::iota(order.begin(), order.begin() + nn, std::size_t{0});
      std::stable_sort(order.begin(), order.begin() + nn, [&](std::size_t a, std::size_t b) { return ie[a] < ie[b]; });
      for (int i = 0; i < nn; ++i) {
        ivec[static_cast<std::size_t>(i)] = ie[order[static_cast<std::size_t>(i)]];
        xvec[static_cast<std::size_t>(i)] = xe[order[static_cast<std::size_t>(i)]];
      }
      for (int i = 0; i < nn; ++i) {
        L.dia(ivec[static_cast<std::size_t>(i)]) += xvec[static_cast<std::size_t>(i)] * xvec[static_cast<std::size_t>(i)];
        int m = 0;
        for (int j = i + 1; j < nn; ++j) {
          if (ivec[static_cast<std::size_t>(j)] == ivec[static_cast<std::size_t>(i)]) continue;
          rvec[static_cast<std::size_t>(m)] = xvec[static_cast<std::size_t>(i)] * xvec[static_cast<std::size_t>(j)];
          ivec[static_cast<std::size_t>(nn + m)] = ivec[static_cast<std::size_t>(j)];
          ++m;
        }
        if (m == 0) continue;
        ensure_room(m);
        if (llnkzhz(ivec[static_cast<std::size_t>(i)], m, &ivec[static_cast<std::size_t>(nn)], rvec.data(), true) !=
            LlStatus::Ok)
          llnkzhz_stop();
      }
    }
  }
  if (options.verbose) io::screen(fmt::free("END data - nrczhz =", L.nrczhz));
  close_recunit(52);
  close_recunit(53);

  // compute: the given constraints, in one sweep over the store
  for (std::int32_t k = 1; k <= mm.nzero; ++k) {
    std::int32_t r = mm.ieqzero(k);
    if (r < rw.nrow || r > rw.neqfix) continue;
    if (options.details) io::screen(fmt::free("LSQ: zero out", r, L.dia(rw.at(r))));
    L.dia(rw.at(r)) = 0.0;
    L.ifirst(rw.at(r)) = 0;
    sz(r) = 1;
  }
  for (std::int64_t row = 1; row <= rw.nnrow; ++row)
    for (std::int64_t p = L.ifirst(row); p > 0; p = L.inext(p))
      if (sz(L.ivcol(p) + rw.shift)) L.zhz(p) = 0.0;

  // compute: elimination in equation order
  numbers.nrankx = 0;
  for (std::int32_t r = rw.nrow; r <= rw.neqfix; ++r) {
    if (options.details && r % 25 == 0) io::screen(fmt::free("LSQ: absorb row", r, rw.neqfix, L.nrczhz));
    if (sz(r)) continue;
    double p = L.dia(rw.at(r));
    if (p >= 100.0 * numbers.zero) {
      ++numbers.nrankx;
      std::size_t nn = 0;
      for (std::int64_t e = L.ifirst(rw.at(r)); e > 0; e = L.inext(e)) {
        if (nn + 1 >= ivec.size()) {
          ivec.resize(2 * ivec.size());
          xvec.resize(ivec.size());
          rvec.resize(ivec.size());
        }
        ivec[nn] = L.ivcol(e);
        xvec[nn++] = L.zhz(e);
      }
      double f = -1.0 / p;
      for (std::size_t i = 0; i < nn; ++i) {
        double g = f * xvec[i];
        for (std::size_t j = i; j < nn; ++j) rvec[j] = g * xvec[j];
        L.dia(ivec[i]) += rvec[i];
        if (i + 1 < nn) {
          ensure_room(static_cast<std::int64_t>(nn - i - 1));
          if (lnkzhz(ivec[i], static_cast<int>(nn - i - 1), &ivec[i + 1], &rvec[i + 1], true) != LlStatus::Ok)
            lnkzhz_stop(ivec[i]);
        }
      }
    } else {
      if (mm.nzero + 1 > mm.mmfix || mm.nzero + 1 > mm.ieqzero.hi()) increase_ieqzero();
      mm.ieqzero(++mm.nzero) = r;
      sz(r) = 1;
      io::screen(fmt::free("LSQ : additional dependency", r, "  pivot", p));
      if (r >= 1 && r <= mm.neq_cov) covcaution();
    }
  }

  // write
  if (options.verbose) {
    io::screen(" Coefficient matrix fixed effects - rank =" + fmt::I(numbers.nrankx, 6) + "  no. of rows =" +
               fmt::I(rw.nnrow, 6));
    for (std::int32_t k = 1; k <= mm.nzero; ++k) io::screen(fmt::free("   Zero Out", k, " Row/Columnn No.", mm.ieqzero(k)));
  }
  L.dia.dealloc();
  L.zhz.dealloc();
  L.ifirst.dealloc();
  L.inext.dealloc();
  L.ivcol.dealloc();
  L.nrczhz = 0;
  deall_recdata();
  if (options.verbose) io::screen(fmt::free("END \"lsqfixed\""));
}

}  // namespace zl

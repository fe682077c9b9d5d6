#include "sparse/amd_v11.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "io/fmt.h"

namespace zl {

namespace {

using detail::One1;

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t progress_every = 50000;

// below this many rows a list's hash sum stays exact in 64-bit integers
// and in double precision alike
constexpr std::int32_t exact_hash_rows = 134217727;

// HashSum: the sum of a list's entries as double precision accumulates it,
// reduced by the modulus.  While the sum stays below 2^53 every partial
// sum is exact in a double, so it is kept as an integer (a floating-point
// add per entry would chain the loop on its latency); past that it goes on
// in double precision from the exact value, rounding as a double sum would.
// The entries of a list are distinct rows, so with n(n+1)/2 below 2^53
// (n below 134,217,727) the sum never gets there: `exact` drops the test.
template <bool exact>
class HashSum {
 public:
  void add(std::int32_t x) {
    sum_ += x;
    if constexpr (!exact) {
      if (big_) {
        dsum_ += x;
      } else if (sum_ >= exact_limit) {
        big_ = true;
        dsum_ = static_cast<double>(sum_ - x) + static_cast<double>(x);
      }
    }
  }
  // bucket: the remainder by hmod plus 1, in 1..hmod
  std::int32_t bucket(double hmod) const {
    if (!big_) return static_cast<std::int32_t>(sum_ % static_cast<std::int64_t>(hmod) + 1);
    return static_cast<std::int32_t>(std::fmod(dsum_, hmod) + 1.0);
  }

 private:
  static constexpr std::int64_t exact_limit = std::int64_t{1} << 53;
  std::int64_t sum_ = 0;
  double dsum_ = 0.0;
  bool big_ = false;
};

// amd_core: the elimination shared by amd (aggressive) and amdbar (plain);
// see the header for the arrays.  The two differ only in how elements that
// lie wholly inside the new element are treated, in the test for mass
// elimination, in the lower bound of the new degree, in the flag guard and
// in what the progress counter counts.  Both are compiled per variant, so
// the long list scans test no mode; exact_hash keeps the hash sums in
// integers (see HashSum).
template <bool aggressive, bool exact_hash>
SparseStatus amd_core(std::int32_t n, std::int64_t* pe_, std::int32_t* iw_, std::int32_t* len_,
                      std::int64_t iwlen, std::int64_t& pfree, std::int32_t* nv_, std::int32_t* next_,
                      std::int32_t* last_, std::int32_t* head_, std::int32_t* elen_, std::int32_t* degree_,
                      std::int64_t& ncmpa, std::int32_t* w_, std::int64_t iovflo, const AmdProgress& progress) {
  // check inputs
  if (n < 0 || iwlen < pfree - 1) return SparseStatus::BadInput;

  // set up
  One1 pe(pe_, n);
  One1 len(len_, n), nv(nv_, n), next(next_, n), last(last_, n), head(head_, n), elen(elen_, n),
      degree(degree_, n), w(w_, n);
  One1 iw(iw_, iwlen);

  std::int64_t wflg = 2;
  std::int64_t mindeg = 1;
  ncmpa = 0;
  std::int64_t nel = 0;
  const double hmod = std::max(1, n - 1);
  std::int64_t dmax = 0;
  std::int64_t mem = pfree - 1;
  std::int64_t maxmem = mem;
  std::int64_t nloop = 0;
  const std::int64_t wbig = iovflo - n;

  // marks stay below the largest integer: restart them when they come near
  auto guard_flags = [&] {
    bool reset = aggressive ? wflg > int32_max - n : wflg >= wbig;
    if (!reset) return;
    for (std::int32_t x = 1; x <= n; ++x)
      if (w(x) != 0) w(x) = 1;
    wflg = 2;
  };
  auto count_step = [&] {
    ++nloop;
    if (nloop % progress_every == 0 && progress) progress(nloop);
  };

  for (std::int32_t i = 1; i <= n; ++i) {
    last(i) = 0;
    head(i) = 0;
    nv(i) = 1;
    w(i) = 1;
    elen(i) = 0;
    degree(i) = len(i);
  }
  // rows without entries are numbered at once; the others go to the front
  // of the degree list of their degree
  for (std::int32_t i = 1; i <= n; ++i) {
    std::int32_t deg = degree(i);
    if (deg > 0) {
      std::int32_t inext = head(deg);
      if (inext != 0) last(inext) = i;
      next(i) = inext;
      head(deg) = i;
    } else {
      ++nel;
      elen(i) = static_cast<std::int32_t>(-nel);
      pe(i) = 0;
      w(i) = 0;
    }
  }

  // compute: one supervariable pivot per pass
  while (true) {
    if constexpr (!aggressive) count_step();
    if (nel >= n) break;
    if constexpr (aggressive) count_step();

    // pivot: the front of the first non-empty degree list
    std::int32_t me = 0;
    std::int64_t deg = mindeg;
    for (; deg <= n; ++deg) {
      me = head(deg);
      if (me > 0) break;
    }
    mindeg = deg;
    {
      std::int32_t inext = next(me);
      if (inext != 0) last(inext) = 0;
      head(deg) = inext;
    }
    const std::int32_t elenme = elen(me);
    elen(me) = static_cast<std::int32_t>(-(nel + 1));
    std::int64_t nvpiv = nv(me);
    nel += nvpiv;

    // new element: the variables reached from the pivot
    nv(me) = static_cast<std::int32_t>(-nvpiv);
    std::int64_t degme = 0;
    std::int64_t pme1, pme2, newmem = 0;
    auto unlink_degree = [&](std::int32_t i) {
      std::int32_t ilast = last(i), inext = next(i);
      if (inext != 0) last(inext) = ilast;
      if (ilast != 0)
        next(ilast) = inext;
      else
        head(degree(i)) = inext;
    };
    if (elenme == 0) {
      // no adjacent element: the element takes the pivot's own list
      pme1 = pe(me);
      pme2 = pme1 - 1;
      for (std::int64_t p = pme1; p <= pme1 + len(me) - 1; ++p) {
        std::int32_t i = iw(p);
        std::int32_t nvi = nv(i);
        if (nvi > 0) {
          degme += nvi;
          nv(i) = -nvi;
          iw(++pme2) = i;
          unlink_degree(i);
        }
      }
    } else {
      // built at pfree from the pivot's elements, then its variables
      std::int64_t p = pe(me);
      pme1 = pfree;
      const std::int64_t slenme = len(me) - elenme;
      for (std::int64_t knt1 = 1; knt1 <= elenme + 1; ++knt1) {
        std::int32_t e;
        std::int64_t pj, ln;
        if (knt1 > elenme) {
          e = me;
          pj = p;
          ln = slenme;
        } else {
          e = iw(p++);
          pj = pe(e);
          ln = len(e);
        }
        for (std::int64_t knt2 = 1; knt2 <= ln; ++knt2) {
          std::int32_t i = iw(pj++);
          std::int32_t nvi = nv(i);
          if (nvi <= 0) continue;
          if (pfree > iwlen) {
            // compaction: keep only the unread parts of the two lists
            // being read, move every live list to the front in position
            // order, then the part of the new element built so far
            pe(me) = p;
            len(me) = static_cast<std::int32_t>(len(me) - knt1);
            if (len(me) == 0) pe(me) = 0;
            pe(e) = pj;
            len(e) = static_cast<std::int32_t>(ln - knt2);
            if (len(e) == 0) pe(e) = 0;
            ++ncmpa;
            // the first entry of each list moves to pe; -row marks its start
            for (std::int32_t j = 1; j <= n; ++j) {
              std::int64_t pn = pe(j);
              if (pn > 0) {
                pe(j) = iw(pn);
                iw(pn) = -j;
              }
            }
            std::int64_t pdst = 1, psrc = 1;
            const std::int64_t pend = pme1 - 1;
            while (psrc <= pend) {
              std::int32_t j = -iw(psrc++);
              if (j > 0) {
                iw(pdst) = static_cast<std::int32_t>(pe(j));
                pe(j) = pdst++;
                std::int64_t lenj = len(j);
                for (std::int64_t knt3 = 0; knt3 <= lenj - 2; ++knt3) iw(pdst + knt3) = iw(psrc + knt3);
                pdst += lenj - 1;
                psrc += lenj - 1;
              }
            }
            std::int64_t p1 = pdst;
            for (psrc = pme1; psrc <= pfree - 1; ++psrc) iw(pdst++) = iw(psrc);
            pme1 = p1;
            pfree = pdst;
            pj = pe(e);
            p = pe(me);
          }
          degme += nvi;
          nv(i) = -nvi;
          iw(pfree++) = i;
          unlink_degree(i);
        }
        if (e != me) {
          // every element adjacent to the pivot is absorbed into it
          pe(e) = -me;
          w(e) = 0;
        }
      }
      pme2 = pfree - 1;
      newmem = pfree - pme1;
      mem += newmem;
      maxmem = std::max(maxmem, mem);
    }
    degree(me) = static_cast<std::int32_t>(degme);
    pe(me) = pme1;
    len(me) = static_cast<std::int32_t>(pme2 - pme1 + 1);

    guard_flags();

    // external degrees of elements: w(e) - wflg becomes the weight of e
    // outside the new element
    for (std::int64_t pme = pme1; pme <= pme2; ++pme) {
      std::int32_t i = iw(pme);
      std::int32_t eln = elen(i);
      if (eln <= 0) continue;
      std::int64_t nvi = -nv(i);
      std::int64_t wnvi = wflg - nvi;
      const std::int64_t pend = pe(i) + eln;
      for (std::int64_t p = pe(i); p < pend; ++p) {
        std::int32_t e = iw(p);
        std::int64_t we = w(e);
        if (we >= wflg)
          we -= nvi;
        else if (we != 0)
          we = degree(e) + wnvi;
        w(e) = static_cast<std::int32_t>(we);
      }
    }

    // degree update, element absorption and mass elimination
    for (std::int64_t pme = pme1; pme <= pme2; ++pme) {
      std::int32_t i = iw(pme);
      const std::int64_t p1 = pe(i);
      const std::int64_t p2 = p1 + elen(i) - 1;
      std::int64_t pn = p1;
      HashSum<exact_hash> hash;
      std::int64_t d = 0;
      for (std::int64_t p = p1; p <= p2; ++p) {
        std::int32_t e = iw(p);
        const std::int64_t we = w(e);
        const std::int64_t dext = we - wflg;
        if constexpr (aggressive) {
          if (dext > 0) {
            d += dext;
            iw(pn++) = e;
            hash.add(e);
          } else if (dext == 0) {
            // e lies wholly inside the new element: absorb it
            pe(e) = -me;
            w(e) = 0;
          }
        } else if (we != 0) {
          d += dext;
          iw(pn++) = e;
          hash.add(e);
        }
      }
      elen(i) = static_cast<std::int32_t>(pn - p1 + 1);
      const std::int64_t p3 = pn;
      const std::int64_t pend = p1 + len(i);
      for (std::int64_t p = p2 + 1; p < pend; ++p) {
        std::int32_t j = iw(p);
        std::int32_t nvj = nv(j);
        if (nvj > 0) {
          d += nvj;
          iw(pn++) = j;
          hash.add(j);
        }
      }
      bool mass;
      if constexpr (aggressive)
        mass = d == 0;
      else
        mass = elen(i) == 1 && p3 == pn;
      if (mass) {
        // nothing outside the pivot's element: eliminated with the pivot
        pe(i) = -me;
        std::int64_t nvi = -nv(i);
        degme -= nvi;
        nvpiv += nvi;
        nel += nvi;
        nv(i) = 0;
        elen(i) = 0;
      } else {
        degree(i) = static_cast<std::int32_t>(std::min<std::int64_t>(degree(i), d));
        // the pivot leads the list; the first kept element and the first
        // kept variable move to the ends of their parts
        iw(pn) = iw(p3);
        iw(p3) = iw(p1);
        iw(p1) = me;
        len(i) = static_cast<std::int32_t>(pn - p1 + 1);
        std::int32_t h = hash.bucket(hmod);
        std::int32_t j = head(h);
        if (j <= 0) {
          next(i) = -j;
          head(h) = -i;
        } else {
          // the bucket's head lives in last() of the degree list's front
          next(i) = last(j);
          last(j) = i;
        }
        last(i) = h;
      }
    }
    degree(me) = static_cast<std::int32_t>(degme);
    dmax = std::max(dmax, degme);
    wflg += dmax;
    guard_flags();

    // supervariables: rows of one hash bucket with equal lists merge
    for (std::int64_t pme = pme1; pme <= pme2; ++pme) {
      std::int32_t i = iw(pme);
      if (nv(i) >= 0) continue;
      std::int32_t h = last(i);
      std::int32_t j = head(h);
      if (j == 0) continue;
      if (j < 0) {
        i = -j;
        head(h) = 0;
      } else {
        i = last(j);
        last(j) = 0;
      }
      while (i != 0) {
        if (next(i) != 0) {
          const std::int32_t ln = len(i), eln = elen(i);
          for (std::int64_t p = pe(i) + 1; p <= pe(i) + ln - 1; ++p) w(iw(p)) = static_cast<std::int32_t>(wflg);
          std::int32_t jlast = i;
          j = next(i);
          while (j != 0) {
            bool same = len(j) == ln && elen(j) == eln;
            for (std::int64_t p = pe(j) + 1; same && p <= pe(j) + ln - 1; ++p)
              if (w(iw(p)) != wflg) same = false;
            if (same) {
              pe(j) = -i;
              nv(i) += nv(j);
              nv(j) = 0;
              elen(j) = 0;
              j = next(j);
              next(jlast) = j;
            } else {
              jlast = j;
              j = next(j);
            }
          }
          ++wflg;
        }
        i = next(i);
      }
    }

    // degree lists: the remaining representatives of the element
    std::int64_t p = pme1;
    const std::int64_t nleft = n - nel;
    for (std::int64_t pme = pme1; pme <= pme2; ++pme) {
      std::int32_t i = iw(pme);
      std::int64_t nvi = -nv(i);
      if (nvi <= 0) continue;
      nv(i) = static_cast<std::int32_t>(nvi);
      std::int64_t dg = std::min(degree(i) + degme - nvi, nleft - nvi);
      if constexpr (!aggressive) dg = std::max<std::int64_t>(1, dg);
      std::int32_t inext = head(dg);
      if (inext != 0) last(inext) = i;
      next(i) = inext;
      last(i) = 0;
      head(dg) = i;
      mindeg = std::min(mindeg, dg);
      degree(i) = static_cast<std::int32_t>(dg);
      iw(p++) = i;
    }

    // end of step
    nv(me) = static_cast<std::int32_t>(nvpiv + degme);
    len(me) = static_cast<std::int32_t>(p - pme1);
    if (len(me) == 0) {
      pe(me) = 0;
      w(me) = 0;
    }
    if (elenme != 0) {
      pfree = p;
      mem = mem - newmem + len(me);
    }
  }

  // numbering: merged and mass-eliminated rows before their pivot, in the
  // order a pass over the rows reaches them; the links are shortened on
  // the way so the pass stays linear
  for (std::int32_t i = 1; i <= n; ++i) {
    if (elen(i) != 0 || nv(i) != 0) continue;
    std::int32_t j = static_cast<std::int32_t>(-pe(i));
    while (elen(j) >= 0) j = static_cast<std::int32_t>(-pe(j));
    const std::int32_t e = j;
    std::int32_t k = -elen(e);
    j = i;
    while (elen(j) >= 0) {
      std::int32_t jnext = static_cast<std::int32_t>(-pe(j));
      pe(j) = -e;
      if (elen(j) == 0) elen(j) = k++;
      j = jnext;
    }
    elen(e) = -k;
  }
  for (std::int32_t i = 1; i <= n; ++i) {
    std::int32_t k = std::abs(elen(i));
    last(k) = i;
    elen(i) = k;
  }

  // write
  pfree = maxmem;
  return SparseStatus::Ok;
}

}  // namespace

SparseStatus amd(std::int32_t n, std::int64_t* pe, std::int32_t* iw, std::int32_t* len, std::int64_t iwlen,
                 std::int64_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last, std::int32_t* head,
                 std::int32_t* elen, std::int32_t* degree, std::int64_t& ncmpa, std::int32_t* w,
                 const AmdProgress& progress) {
  if (n < exact_hash_rows)
    return amd_core<true, true>(n, pe, iw, len, iwlen, pfree, nv, next, last, head, elen, degree, ncmpa, w,
                                int32_max, progress);
  return amd_core<true, false>(n, pe, iw, len, iwlen, pfree, nv, next, last, head, elen, degree, ncmpa, w, int32_max,
                               progress);
}

SparseStatus amdbar(std::int32_t n, std::int64_t* pe, std::int32_t* iw, std::int32_t* len, std::int64_t iwlen,
                    std::int64_t& pfree, std::int32_t* nv, std::int32_t* next, std::int32_t* last,
                    std::int32_t* head, std::int32_t* elen, std::int32_t* degree, std::int64_t& ncmpa,
                    std::int32_t* w, std::int32_t iovflo, const AmdProgress& progress) {
  if (n < exact_hash_rows)
    return amd_core<false, true>(n, pe, iw, len, iwlen, pfree, nv, next, last, head, elen, degree, ncmpa, w, iovflo,
                                 progress);
  return amd_core<false, false>(n, pe, iw, len, iwlen, pfree, nv, next, last, head, elen, degree, ncmpa, w, iovflo,
                                progress);
}

std::string amd_progress_line(std::int64_t nloop) { return fmt::free("   amd at:", nloop); }

}  // namespace zl

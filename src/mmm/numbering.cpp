/*
 * Numbers the equations that have a row, sizes the element store and finds the row order that
 * keeps fill low in the factor. set_jeq comes first, since its row count numbers.nsrow is the size
 * find_order works with. set_mzhz joins the capacity formula, a stored count and a keyboard answer
 * into one length. assign_order must turn order_type 0 into a method before find_order, which
 * stops on 0; find_order takes the graph from linked_list and leaves the order in orders.ivperm
 * and orders.invprm. In an option search next_metis changes orders.metis_opts between two such
 * runs.
 */
#include "mmm/numbering.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "base/zlmroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "sparse/amd_v11.h"
#include "sparse/amdpre.h"
#include "sparse/genmmd.h"
#include "sparse/metis_order.h"
#include "state/filenames.h"
#include "state/geninverse_record.h"
#include "state/linked_list.h"
#include "state/mmequations.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/parameters.h"
#include "state/runresults.h"
#include "state/snp_analyses.h"

namespace zl {

namespace {

// Equations below this count are ordered by multiple minimum degree, below
// limamd by approximate minimum degree.
constexpr std::int32_t kLimMmd = 25000;
constexpr std::int32_t kLimAmd = 100000;

// The stop of a kernel that could not order the graph.
[[noreturn]] void order_failed(const char* method, SparseStatus st) {
  errl_set(1, fmt::free("***** ERROR in fill-reducing ordering \"" + std::string(method) + "\" :"));
  errl_set(2, fmt::free("      " + std::string(sparse_status_text(st))));
  write_errlines(1, 2, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

// "MaxNonZeros": its first item when it reads as a positive integer and
// the route named on its second line, if any, is this run's.  A file that
// is there but holds none (empty, as a run stopped while writing it leaves
// it, or damaged) is reported on the screen and in the log; so is a count
// of another route's equations, which may hold more elements than that
// route's and would stop this run.
bool read_maxnonzeros(std::int64_t& v) {
  const std::string name(fmt::trim(filenames.mzhzfile));
  if (!open_input(io::kMaxNonZerosIn, name)) return false;
  std::int64_t x = 0;
  const LineRead r = read_ints(io::kMaxNonZerosIn, 1, &x);
  std::string_view line;
  std::string route;
  // The second line is read only after a good count; where it is missing, route stays empty and
  // the test below accepts the count for this run.
  if (r == LineRead::Ok && next_input_line(io::kMaxNonZerosIn, line) == LineRead::Ok) route = std::string(fmt::strip(line));
  close_input(io::kMaxNonZerosIn);
  if (r == LineRead::Ok && x > 0 && (route.empty() || route == structure_route())) {
    v = x;
    return true;
  }
  // A positive count gets here only when its route differs from this run's, so the message can
  // name both routes.
  if (r == LineRead::Ok && x > 0) {
    errl_set(1, fmt::free("File \"" + name + "\" holds the capacity of the equations of run option " + route));
    errl_set(2, fmt::free(" ... this run (" + structure_route() + ") finds its own in its structure pass"));
    write_errlines(1, 2, false);
    return false;
  }
  errl_set(1, fmt::free("File \"" + name + "\" holds no capacity:"));
  errl_set(2, r == LineRead::Eof ? fmt::free(" ... the file is empty")
                                 : fmt::free(" ... its first item is not a positive integer"));
  errl_set(3, fmt::free(" ... the capacity of the element store is estimated instead"));
  write_errlines(1, 3, false);
  return false;
}

}  // namespace

// The whole text is compared with the route line of the file, so the order and spacing of the
// parts matter: with s1step, ampaired and sweetfa set and isweet = 3 it is "--s1step --ampair
// --sweet3".
std::string structure_route() {
  std::string r = options.s1step ? "--s1step" : "--solvit";
  if (options.ampaired) r += " --ampair";
  if (options.sweetfa) r += " --sweet" + std::to_string(numbers.isweet);
  return r;
}

// Example: with neqns = 5, ieqzero = {2} and qtlskip = {4}, jeq becomes 1, 0, 2, 0, 3 and nsrow 3.
// Rows keep the order of their equations.
void set_jeq() {
  // set up: the equations without a row, looked up by a flag per equation
  auto& mm = mmequations;
  auto& o = orders;
  auto& snp = snp_analyses;
  std::int32_t neqns = mm.neqns;
  if (!o.jeq.allocated() || o.jeq.size() != std::max(neqns, 1)) o.jeq.alloc("jeq", 1, std::max(neqns, 1), 0);
  o.jeq.fill(0);
  // One element more than neqns, so that equation numbers index it from 1. An equation listed
  // twice sets the same flag and is left out once; numbers outside 1..neqns are ignored.
  std::vector<char> out(static_cast<std::size_t>(neqns) + 1, 0);
  for (std::int32_t k = 1; k <= mm.nzero; ++k) {
    std::int32_t e = mm.ieqzero(k);
    if (e >= 1 && e <= neqns) out[static_cast<std::size_t>(e)] = 1;
  }
  // A positive nskip is enough for the list to count, whatever skip_qtls says. To number the SNP
  // equations again a caller has to zero nskip, as snp_last does before its second call.
  if (snp.skip_qtls || snp.nskip > 0) {
    for (int k = 1; k <= snp.nskip; ++k) {
      std::int32_t e = snp.qtlskip(k);
      if (e >= 1 && e <= neqns) out[static_cast<std::size_t>(e)] = 1;
    }
  }

  // compute
  std::int32_t nsrow = 0;
  for (std::int32_t i = 1; i <= neqns; ++i)
    if (!out[static_cast<std::size_t>(i)]) o.jeq(i) = ++nsrow;
  numbers.nsrow = nsrow;

  // write
  if (options.verbose) io::screen(fmt::free("No. of equations in full rank submatrix =", nsrow));
}

// Example for an ordinary set-up with nq = 2, neqns = 1000 and g = 5000: t = 3, and 3 * (33 * 1000
// / 2 + 5000) * 3 = 193500. Products are formed before the division by nq, so little is lost to
// truncation, and the lower bound 1 keeps the store from being empty when there are no equations.
std::int64_t mzhz_estimate(bool* from_file) {
  if (from_file) *from_file = false;
  // set up: T pairs of traits, G elements of the relationship inverses
  std::int64_t nq = std::max(numbers.nq, 1);
  std::int64_t neqns = mmequations.neqns;
  std::int64_t t = (nq + 1) * nq / 2;
  std::int64_t g = 0;
  if (geninverse.nnginv.allocated())
    for (std::int64_t k = geninverse.nnginv.lo(); k <= geninverse.nnginv.hi(); ++k) g += geninverse.nnginv(k);

  // compute: in 64 bits, then the cap of the case
  if (options.siremodel) {
    // This case is tested first, so a sire model takes the formula even in a solver-only run and
    // does not look at "MaxNonZeros".
    std::int64_t est = (100 * neqns / nq + g) * t;
    if (options.fa_model) est /= 3;
    return std::clamp<std::int64_t>(est, 1, kMaxZhzStore);
  }
  if (options.solvitonly) {
    std::int64_t cap = parameters.maxzhzits;
    std::int64_t v = 0;
    if (read_maxnonzeros(v)) {
      if (from_file) *from_file = true;
      io::screen(fmt::free("MaxNonZeros read =", v));
      // Needs no lower bound, because read_maxnonzeros returns true only for a positive count.
      return std::min(v, cap);
    }
    return std::clamp<std::int64_t>((6 * neqns / nq + g) * t, 1, cap);
  }
  std::int64_t f = options.setuplrg ? 10 : 3;
  std::int64_t cap = options.setuplrg ? kMaxZhzLarge : kMaxZhzStore;
  return std::clamp<std::int64_t>(f * (33 * neqns / nq + g) * t, 1, cap);
}

// With --chooz the result is true whatever was answered, including a 0 that keeps the estimate and
// the reuse of an earlier answer in a redo.
bool set_mzhz(std::int64_t& mzhz) {
  bool from_file = false;
  std::int64_t nn = mzhz_estimate(&from_file);
  choose_zhz(nn);
  mzhz = nn;
  return from_file || options.choosezhz;
}

void choose_zhz(std::int64_t& nn) {
  // check inputs
  if (!options.choosezhz) return;
  auto& mm = mmequations;
  // A redo computes a new estimate before it comes here; the saved answer replaces it, so the user
  // is not asked twice.
  if (runresults.redoeqns) {
    nn = mm.savenn;
    if (options.verbose) io::screen(fmt::free("Max, no. of elements in ZHZ set to previously", "chosen value", mm.savenn));
    return;
  }

  // compute: ask until the capacity is positive
  std::int64_t limit = options.solvitonly ? parameters.maxzhzits : kMaxZhzStore;
  for (;;) {
    io::screen(fmt::free("Modify guess for max. no. of elements in ZHZ "));
    io::screen(fmt::free("... automatic choice would have been", nn));
    io::screen(fmt::free("... maximum allowed is              ", limit));
    io::screen(fmt::free("Give new value (0 to accept automatic choice) "));
    io::flush_screen();
    std::string answer;
    std::int64_t v = 0;
    std::size_t b = 0;
    bool got = static_cast<bool>(std::getline(std::cin, answer));
    if (got) {
      // Takes the first item between blanks, tabs or commas and ignores the rest: "5000, x" gives
      // 5000. An empty line has no item and ends the run like an unreadable one.
      b = answer.find_first_not_of(" \t,");
      std::size_t e = b == std::string::npos ? b : answer.find_first_of(" \t,", b);
      got = b != std::string::npos && io::parse_int(std::string_view(answer).substr(b, e == std::string::npos ? e : e - b), v);
    }
    if (!got) {
      io::screen(fmt::free("Error reading no. required"));
      stopzelmor();
    }
    if (v > 0) nn = v;
    if (nn > 0) break;
    io::screen(fmt::free("Invalid integer no. given ?", nn));
  }

  // write
  mm.savenn = nn;
  errl_set(1, fmt::free("Variable MAXZHZ set to user-specified value = ", nn));
  write_errlines(1, 1, false);
}

// Examples: 20000 equations give method 1, 60000 method 2, and 300000 method 3 with metis_opts[7]
// = 10, or method 2 for a sire model. order_preset matters later: previous_order turns down a
// stored order that differs from a preset method or preset options, but adopts the stored options
// when nothing was preset.
void assign_order(std::int32_t neqns, bool& order_preset) {
  auto& o = orders;
  order_preset = false;
  if (o.order_type == 0) {
    if (neqns < kLimMmd) {
      o.order_type = 1;
    } else if (neqns < kLimAmd || options.siremodel) {
      o.order_type = 2;
    } else {
      o.order_type = 3;
      if (neqns < 200000) {
        o.metis_opts = {3, 1, 2, 1, 0, 1, 0, 5};
      } else if (neqns < 750000) {
        o.metis_opts = {3, 1, 2, 1, 0, 1, 0, 10};
      } else {
        o.metis_opts = {3, 3, 1, 2, 0, 1, 0, 11};
      }
    }
  } else if (o.order_type == -3) {
    o.metis_opts = {3, 1, 2, 1, 0, 1, 0, 5};
    // met1, met6 and met7 are the state of the search and must start equal to metis_opts[1], [6]
    // and [7], because next_metis advances them together.
    o.met1 = 1;
    o.met6 = 0;
    o.met7 = 5;
  } else {
    order_preset = true;
  }
}

// The digit matters to method 2 alone, whichever sign order_type has; with another method any
// value passes.
void check_amdopt() {
  if (std::abs(orders.order_type) != 2 || (orders.iamdopt >= 0 && orders.iamdopt <= 2)) return;
  errl_set(1, fmt::free("***** ERROR in run option \"--amdpre\" : option digit", orders.iamdopt, "is not known"));
  errl_set(2, fmt::free("      ... use \"--amdpre1\" (no aggressive absorption) or \"--amdpre2\" (with it)"));
  write_errlines(1, 2, true);
}

void find_order(std::int64_t& nofsub) {
  // set up
  auto& L = linked_list;
  auto& o = orders;
  std::int32_t n = numbers.nsrow;
  std::int64_t mkvcol = L.ivcol.size();
  nofsub = 0;

  // compute, by method; the minimum-degree methods order the graph without
  // its nearly dense rows, which go last
  DenseAside aside;
  // The sign only marks an option search, so -3 runs the same kernel as 3.
  switch (std::abs(o.order_type)) {
    case 1: {
      errl_set(1, " Start of \"GENMMD\": nrow =" + fmt::I(n, 9));
      write_errlines(1, 1, false);
      // m is the number of rows left in the graph and aside keeps the others. The kernel orders
      // 1..m; place_dense_last then has to complete both permutations to n rows, so it must follow
      // the kernel.
      const std::int32_t m = set_dense_aside(n, L.ifirst.data(), L.ivcol.data(), aside);
      SparseStatus st = ggenmmd(m, L.ifirst.data(), L.ivcol.data(), o.invprm.data(), o.ivperm.data(), 0, numbers.ibig,
                                nofsub, mkvcol, [](std::int64_t k, std::int32_t node, std::int32_t mdeg) {
                                  io::screen(genmmd_progress_line(k, node, mdeg));
                                });
      if (st != SparseStatus::Ok) order_failed("GENMMD", st);
      place_dense_last(n, m, aside, o.ivperm.data(), o.invprm.data());
      errl_set(1, " End of   \"GENMMD\": nrow =" + fmt::I(n, 9) + "  nofsub =" + fmt::I(nofsub, 14));
      write_errlines(1, 1, false);
      break;
    }
    case 2: {
      errl_set(1, " Start of \"AMD\": nrow =" + fmt::I(n, 9));
      write_errlines(1, 1, false);
      // amdpre sets its own dense rows aside, by their own rule
      const std::int32_t m = o.iamdopt == 0 ? set_dense_aside(n, L.ifirst.data(), L.ivcol.data(), aside) : n;
      // At least one element, so that the work arrays exist for an empty graph too.
      std::size_t nn = static_cast<std::size_t>(std::max(m, 1));
      std::vector<std::int32_t> len(nn), nv(nn), next(nn), head(nn), degree(nn), w(nn);
      // List lengths are differences of the starts: ifirst = 1, 4, 6 gives lengths 3 and 2.
      for (std::int32_t i = 1; i <= m; ++i)
        len[static_cast<std::size_t>(i - 1)] = static_cast<std::int32_t>(L.ifirst(i + 1) - L.ifirst(i));
      // The first place in ivcol behind the lists; what remains up to mkvcol is the kernel's
      // working room.
      std::int64_t pfree = L.ifirst(m + 1), ncmpa = 0;
      auto progress = [](std::int64_t k) { io::screen(amd_progress_line(k)); };
      SparseStatus st;
      if (o.iamdopt == 0) {
        st = amd(m, L.ifirst.data(), L.ivcol.data(), len.data(), mkvcol, pfree, nv.data(), next.data(),
                 o.ivperm.data(), head.data(), o.invprm.data(), degree.data(), ncmpa, w.data(), progress);
      } else {
        std::vector<std::int32_t> mapping(nn);
        st = amdpre(o.iamdopt, n, L.ifirst.data(), L.ivcol.data(), len.data(), mkvcol, pfree, nv.data(),
                    next.data(), o.ivperm.data(), head.data(), o.invprm.data(), degree.data(), ncmpa, w.data(),
                    numbers.ibig, mapping.data(),
                    [](std::int32_t row, std::int32_t ln, std::int32_t m, std::int32_t t) {
                      io::screen(amdpre_dense_line(row, ln, m, t));
                    },
                    progress);
      }
      // For an unknown variant this stops with the message that names the digit; order_failed
      // would give just the general text.
      if (st == SparseStatus::UnknownVariant) check_amdopt();
      if (st != SparseStatus::Ok) order_failed("AMD", st);
      // Only for rows set aside above: amdpre was given all n rows and returns a complete order.
      if (o.iamdopt == 0) place_dense_last(n, m, aside, o.ivperm.data(), o.invprm.data());
      nofsub = pfree;
      errl_set(1, " End of   \"AMD\": nrow =" + fmt::I(n, 9) + "  nofsub =" + fmt::I(nofsub, 14));
      write_errlines(1, 1, false);
      break;
    }
    case 3: {
      auto& m = o.metis_opts;
      // Prints the four options that next_metis varies. nofsub stays 0 with this method.
      errl_set(1, " Start of \"METIS\": nrow=" + fmt::I(n, 9) + "  mzhz=" + fmt::I(mkvcol, 12) +
                      "  Options to be used= " + fmt::count_field(m[7], 4) + fmt::count_field(m[6], 6) + fmt::count_field(m[1], 3) +
                      fmt::count_field(m[3], 3));
      write_errlines(1, 1, false);
      int rc = 0;
      // the library says nothing while it works: a line every 10 seconds
      // shows that the ordering goes on, as the other long stages do
      SparseStatus st = metis_order(n, L.ifirst.data(), L.ivcol.data(), m, o.ivperm.data(), o.invprm.data(), rc,
                                    [](std::int64_t secs) {
                                      io::screen(" METIS : ordering -" + fmt::I(secs, 7) + " secs so far");
                                    });
      if (st != SparseStatus::Ok) order_failed("METIS", st);
      if (o.order_type == -3 || options.verbose) {
        std::string s = " End of \"METIS\"" + fmt::I(n, 9) + "     Options used = ";
        for (int k = 1; k <= 7; ++k) s += fmt::I(m[static_cast<std::size_t>(k)], 4);
        errl_set(1, s);
      } else {
        errl_set(1, " End of \"METIS\": nrow=" + fmt::I(n, 9));
      }
      write_errlines(1, 1, false);
      break;
    }
    default:
      errl_set(1, fmt::free("***** ERROR : no fill-reducing ordering method", o.order_type));
      write_errlines(1, 1, true);
  }
}

// Runs through four rounds of metis_opts[7] = 5..15, 44 sets with the one assign_order starts
// from: options [1], [3], [6] are 1, 1, 0, then 3, 2, 0, then 1, 1, 200, then 3, 2, 200.
void next_metis(bool& kontinue) {
  auto& o = orders;
  auto& m = o.metis_opts;
  kontinue = true;
  ++o.met7;
  if (o.met7 < 16) {
    m[7] = o.met7;
  } else if (o.met1 < 3) {
    o.met1 = 3;
    o.met7 = 5;
    m[3] = 2;
    m[1] = 3;
    m[7] = 5;
  } else if (o.met6 == 0) {
    o.met6 = 200;
    // Setting met1 back to 1 lets the branch above fire once more, which gives the fourth round;
    // met6 = 200 then ends the search.
    o.met1 = 1;
    o.met7 = 5;
    m[1] = 1;
    m[7] = 5;
    m[3] = 1;
    m[6] = 200;
  } else {
    // metis_opts still holds the last set tried, not the best; eqnorders reads the best one back
    // from the orders file.
    kontinue = false;
  }
}

}  // namespace zl

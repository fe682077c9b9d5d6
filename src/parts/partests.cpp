#include "parts/partests.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "parts/partfile.h"
#include "parts/partroutes.h"
#include "state/combinations.h"
#include "state/errorlines.h"
#include "state/eigendec.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/plpool.h"

namespace zl {

namespace {

// One part as read, before it is stored: its traits, weight and matrices
// (full, n x n, column-major, in the part's trait order).
struct PartIn {
  int n = 0;
  std::vector<int> traits;
  double weight = 1.0;
  bool has_weight = false;
  std::vector<std::vector<double>> mats;  // 0..krand; empty for a matrix no block carries
  std::vector<std::pair<int, int>> lacking;  // (effect, its order in the part) below n
};

// Lines and free-format values of one input unit.
struct Lines {
  int iun;
  bool next(std::string_view& s) { return next_input_line(iun, s) == LineRead::Ok; }
  // n reals from the start of the next line on, over line ends: End when
  // the file ends first
  RealsRead reals(int n, double* v) {
    int got = 0, lines = 0;
    return read_reals(iun, n, v, got, lines);
  }
};

// A message about part p of the named file; ends the run.
[[noreturn]] void part_error(std::initializer_list<std::string> lines) { zlm_stop_lines(lines); }

// The traits of a part: each in 1..mfit and given once.
void check_traits(const PartIn& in, const std::string& where) {
  const int mfit = numbers.mfit;
  for (std::size_t i = 0; i < in.traits.size(); ++i) {
    const int t = in.traits[i];
    if (t < 1 || t > mfit) part_error({fmt::free("Error: trait no. out if range\"", t), where});
    for (std::size_t j = 0; j < i; ++j)
      if (in.traits[j] == t) part_error({fmt::free("Error: trait no. given twice in a part:", t), where});
  }
}

void check_ntraits(int n, const std::string& where) {
  if (n < 1 || n > numbers.mfit)
    part_error({fmt::free("Error: no. of traits of a part", n, "outside 1 to", numbers.mfit), where});
}

// A value beyond the range of part_value_ok, with the matrix, row and
// column it stands in (single file: the position in the half-stored
// matrix, row 0).
[[noreturn]] void value_out_of_range(double v, int k, int i, int j, const std::string& where) {
  const std::string at = i > 0 ? fmt::free("row", i, "column", j) : fmt::free("element", j);
  part_error({fmt::free("Error: value", v, "of matrix", k, fmt::quoted_trimmed(model.krandom(k)) + "," + at,
                        "is out of range"),
              where, fmt::free("  ... " + part_value_range())});
}

// ---- list mode ----------------------------------------------------------------------

// One part-results file: records 1 (n; the trait names fill one line per
// 30 names), 2 (the trait numbers), 5 (krand+1 headed blocks of n rows)
// and, after the blank line that ends the blocks, 7 and 8 (the counts):
// pooling takes no counts, but a file without them was cut short, and its
// last values may be cut too.
PartIn read_results_file(const std::string& name, int p) {
  // set up
  PartIn in;
  Lines f{io::kPartResultsIn};
  const std::string where = fmt::free("File: " + fmt::quoted_trimmed(name), p);
  const int krand = numbers.krand;
  if (!open_input(f.iun, name)) part_error({fmt::free("Error: cannot open part-results file " + fmt::quoted_trimmed(name)), where});
  auto cut = [&](const std::string& before) {
    part_error({fmt::free("Error: part-results file " + fmt::quoted_trimmed(name) + " is empty or cut: it ends before " + before),
                where});
  };

  // compute: the traits
  std::string_view s, tok;
  if (!f.next(s)) cut("the number of traits");
  io::FreeItems first(s);
  if (!first.next(tok) || !io::parse_int(tok, in.n)) part_error({fmt::free("Error: reading no. of traits from " + fmt::quoted_trimmed(name))});
  check_ntraits(in.n, where);
  const int n = in.n;
  for (int l = 1; l < (n + 29) / 30; ++l)
    if (!f.next(s)) cut("the trait numbers");
  std::vector<double> codes(static_cast<std::size_t>(n));
  if (const RealsRead rr = f.reals(n, codes.data()); rr != RealsRead::Ok) {
    if (rr == RealsRead::End) cut("the trait numbers");
    part_error({fmt::free("Error: reading trait no.s from " + fmt::quoted_trimmed(name))});
  }
  for (double c : codes) {
    if (c != std::floor(c) || std::fabs(c) > 1e9) part_error({fmt::free("Error: reading trait no.s from " + fmt::quoted_trimmed(name))});
    in.traits.push_back(static_cast<int>(c));
  }
  check_traits(in, where);

  // compute: the matrix blocks, each stored by the number in its header
  in.mats.assign(static_cast<std::size_t>(krand) + 1, {});
  std::vector<double> row(static_cast<std::size_t>(n));
  std::vector<bool> seen(static_cast<std::size_t>(krand) + 1, false);
  bool ended = false;  // the blank line after the blocks has been read
  for (int b = 0; b <= krand; ++b) {
    if (!f.next(s)) cut(fmt::free("its matrix block", b + 1).substr(1));
    // a part whose traits have no level of an effect writes no block for
    // it: the blank line comes early, and the effects without a block are
    // lacking (order 0)
    if (b > 0 && blank_line(s)) {
      for (int k = 1; k <= krand; ++k)
        if (!seen[static_cast<std::size_t>(k)]) in.lacking.emplace_back(k, 0);
      ended = true;
      break;
    }
    // Blank columns read as 0, as an empty field of a fixed layout does.
    BlockHeader h;
    if (!read_block_header(s, true, h)) part_error({fmt::free("Error: reading matrix header from " + fmt::quoted_trimmed(name)), where});
    const int k = h.k, kfit = h.kfit;
    const std::string& ename = h.name;
    if (k < 0 || k > krand)
      part_error({fmt::free("Error: matrix no.", k, "in a header is outside 0 to", krand), where});
    seen[static_cast<std::size_t>(k)] = true;
    // an effect fitted for some of the part's traits only: collected for
    // one report over all parts (check_pooled_effects); its rows follow
    if (kfit != n) in.lacking.emplace_back(k, kfit);
    // the name of a block says which matrix it is, whatever its order
    if (ename != fmt::trim(model.krandom(k)))
      part_error({fmt::free("Mismatch in model/random effects names"), where, fmt::free("Random effect no.", k),
                  fmt::free("Name in model: " + fmt::quoted_trimmed(model.krandom(k))), fmt::free("Name in file: \"" + ename + "\"")});
    std::vector<double> m(static_cast<std::size_t>(n) * n);
    for (int i = 1; i <= n; ++i) {
      if (const RealsRead rr = f.reals(n, row.data()); rr != RealsRead::Ok) {
        if (rr == RealsRead::End) cut(fmt::free("row", i, "of matrix", k, "\"" + ename + "\"").substr(1));
        part_error({fmt::free("Error: Reading covariance matrix for \"" + ename + "\""), where,
                    fmt::free("No. of traits =", n)});
      }
      for (int j = 1; j <= n; ++j) {
        const double v = row[static_cast<std::size_t>(j - 1)];
        if (!part_value_ok(v)) value_out_of_range(v, k, i, j, where);
        m[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = v;
      }
    }
    auto at = [&m, n](int i, int j) -> double& { return m[static_cast<std::size_t>((i - 1) + (j - 1) * n)]; };
    if (const std::optional<Asymmetry> a = part_matrix_symmetric(n, at))
      part_error({fmt::free("Error: matrix", k, "\"" + ename + "\" is not symmetric: " + asymmetry_words(*a)), where,
                  fmt::free("  ... a part analysis writes both triangles of each matrix equal")});
    in.mats[static_cast<std::size_t>(k)] = std::move(m);
  }

  // check: the blank line that ends the blocks, and the counts after it
  while (!ended) {
    if (!f.next(s)) cut("the counts of records");
    ended = blank_line(s);
  }
  std::vector<double> counts(static_cast<std::size_t>(n) * (n + 1) / 2);
  if (f.reals(n, counts.data()) == RealsRead::End || f.reals(static_cast<int>(counts.size()), counts.data()) == RealsRead::End)
    cut("the counts of records");
  close_input(f.iun);
  return in;
}

// ---- single-file mode -----------------------------------------------------------------

// The identity of a part block: its traits and every value of its
// matrices, bit for bit.  A block given twice has the same key.
std::string block_key(const PartIn& in) {
  std::string key(reinterpret_cast<const char*>(in.traits.data()), in.traits.size() * sizeof(int));
  for (const auto& m : in.mats) key.append(reinterpret_cast<const char*>(m.data()), m.size() * sizeof(double));
  return key;
}

std::vector<PartIn> read_single_file() {
  // set up
  const std::string name = filenames.part_sinfile;
  const int krand = numbers.krand;
  Lines f{io::kPoolSingleIn};
  if (!open_input(f.iun, name)) zlm_stop_lines({fmt::free("Error: cannot open single file of part estimates " + fmt::quoted_trimmed(name))});
  std::vector<PartIn> parts;
  std::unordered_map<std::string, int> seen;  // block key -> block number
  int blocks = 0;
  auto info = [&parts]() { return fmt::free("  Info for", static_cast<int>(parts.size()), " parts read so far"); };

  // compute: one block per part, blank lines between blocks passed over
  std::string_view s, tok;
  while (f.next(s)) {
    if (blank_line(s)) continue;
    PartIn in;
    ++blocks;
    const std::string where = fmt::free("File: " + fmt::quoted_trimmed(name) + ", part", blocks);
    io::FreeItems items(s);
    if (!items.next(tok) || !io::parse_int(tok, in.n)) zlm_stop_lines({fmt::free("Error: reading no. of traits from " + fmt::quoted_trimmed(name)), info()});
    check_ntraits(in.n, info());
    for (int i = 0; i < in.n; ++i) {
      int t = 0;
      if (!items.next(tok) || !io::parse_int(tok, t)) zlm_stop_lines({fmt::free("Error: reading trait no.s from " + fmt::quoted_trimmed(name)), info()});
      in.traits.push_back(t);
    }
    check_traits(in, info());
    // A weight that is not a number of at least 0 would change the pooled
    // estimates unnoticed.
    if (items.next(tok)) {
      if (!io::parse_real(tok, in.weight) || in.weight < 0.0)
        zlm_stop_lines({fmt::free("Error: weight of a part must be a number of at least 0: \"" + std::string(tok) + "\""), info()});
      if (!part_value_ok(in.weight))
        zlm_stop_lines({fmt::free("Error: weight", in.weight, "of a part is out of range"), where,
                        fmt::free("  ... " + part_value_range())});
      in.has_weight = true;
    }
    const int n = in.n, nh = n * (n + 1) / 2;
    std::vector<double> pp(static_cast<std::size_t>(nh));
    for (int k = 0; k <= krand; ++k) {
      if (f.reals(nh, pp.data()) != RealsRead::Ok) zlm_stop_lines({fmt::free("Error: Reading covariance matrix for RE", k), info()});
      std::vector<double> m(static_cast<std::size_t>(n) * n);
      int pos = 0;
      for (int i = 1; i <= n; ++i)
        for (int j = i; j <= n; ++j) {
          const double v = pp[static_cast<std::size_t>(pos++)];
          if (!part_value_ok(v)) value_out_of_range(v, k, 0, pos, where);
          m[static_cast<std::size_t>((i - 1) + (j - 1) * n)] = m[static_cast<std::size_t>((j - 1) + (i - 1) * n)] = v;
        }
      in.mats.push_back(std::move(m));
    }
    // A block given twice would count its estimates twice.
    if (const auto [at, fresh] = seen.emplace(block_key(in), blocks); !fresh) {
      errl_set(1, fmt::free("Part", blocks, "of single file " + fmt::quoted_trimmed(name) + " repeats part", at->second,
                            "of it: duplicate skipped"));
      write_errlines(1, 1, false);
      continue;
    }
    parts.push_back(std::move(in));
  }
  close_input(f.iun);
  if (parts.empty()) zlm_stop_lines({fmt::free("Error: no part estimates in single file " + fmt::quoted_trimmed(name))});
  io::screen(fmt::free("no. of part analyses ", static_cast<int>(parts.size())));
  return parts;
}

// ---- the effects of the parts ------------------------------------------------------------

// check_pooled_effects: pooling takes every part's matrices as the mean
// squares of one pseudo design of all traits, so each random effect must
// be fitted for every trait of every part.  The model check saw to it
// that the full model fits each for every trait; a part whose file holds
// an effect of a lower order than its number of traits, or none, lacks
// it: the run stops naming each such effect, the traits it is fitted for
// and the parts (file and traits), and what pooling needs.  Nothing is
// stored before.
void check_pooled_effects(const std::vector<PartIn>& parts, const std::vector<std::string>& files) {
  // compute: per effect the parts that lack it
  const int krand = numbers.krand;
  constexpr int kMaxListed = 20;  // parts listed per effect; the rest counted
  std::vector<std::string> lines;
  for (int k = 1; k <= krand; ++k) {
    const std::vector<int> traits = effect_traits(k);
    std::vector<std::string> lacks;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const PartIn& in = parts[p];
      int order = in.n;
      for (const auto& [e, o] : in.lacking)
        if (e == k) order = o;
      if (order == in.n) continue;
      std::string l = fmt::free("    part", static_cast<int>(p + 1), fmt::quoted_trimmed(files[p]), " traits");
      for (int t : in.traits) l += " " + std::to_string(t);
      lacks.push_back(l);
    }
    if (lacks.empty()) continue;
    std::string head = fmt::free("Random effect", k, fmt::quoted_trimmed(model.krandom(k)), "is fitted for trait(s)");
    for (int t : traits) head += " " + std::to_string(t);
    head += fmt::free("of the", numbers.mfit, "traits - parts whose traits lack it:");
    lines.push_back(head);
    for (std::size_t i = 0; i < lacks.size() && i < kMaxListed; ++i) lines.push_back(lacks[i]);
    if (lacks.size() > kMaxListed)
      lines.push_back(fmt::free("    ... and", static_cast<int>(lacks.size()) - kMaxListed, "more parts"));
  }
  if (lines.empty()) return;

  // write: the report and the stop
  int n = 0;
  errl_set(++n, fmt::free("***** ERROR pooling part estimates: a random effect is not fitted for every trait"));
  for (const std::string& l : lines) {
    if (n >= kErrLines - 3) break;
    errl_set(++n, l);
  }
  errl_set(++n, " ... pooling takes each part's matrices as those of one pseudo design of all traits, so every");
  errl_set(++n, "     random effect must be fitted for every trait: pool the traits that share all random effects");
  write_errlines(1, n, true);
  throw Stop{1, ""};  // not reached: write_errlines ends the run
}

// ---- storing ---------------------------------------------------------------------------

// store_part: part p into plpool; count_pairs: its non-zero residual
// covariances into combinations.pairs, both (a, b) and (b, a).
void store_part(int p, const PartIn& in) {
  auto& pp = plpool;
  const int n = in.n;
  pp.itr(0, p) = n;
  for (int i = 1; i <= n; ++i) pp.itr(i, p) = in.traits[static_cast<std::size_t>(i - 1)];
  for (int k = 0; k <= numbers.krand; ++k) {
    const auto& m = in.mats[static_cast<std::size_t>(k)];
    if (m.empty()) continue;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) pp.pcovs(i, j, k, p) = m[static_cast<std::size_t>((i - 1) + (j - 1) * n)];
  }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) pp.partpairs(pp.itr(i, p), pp.itr(j, p)) += 1;
  if (in.mats[0].empty()) return;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      if (pp.pcovs(j, i, 0, p) != 0.0) combinations.pairs(pp.itr(i, p), pp.itr(j, p)) += 1;
}

void alloc_parts(int nfiles) {
  const int mfit = numbers.mfit, krand = numbers.krand;
  plpool.itr.alloc("itr", 0, mfit, 1, nfiles, 0);
  plpool.pcovs.alloc("pcovs", {1, mfit, 1, mfit, 0, krand, 1, nfiles}, 0.0);
  plpool.partpairs.alloc("prtpairs", 1, mfit, 1, mfit, 0);
}

// find_part_held: plpool.partheld, the covariances of random effects that
// the parts holding both rows all have at exactly 0; a covariance no part
// holds is not among them (pooling estimates it, from nothing but the
// rest of its matrix).
void find_part_held() {
  // set up: where each trait stands in each part
  auto& pp = plpool;
  const int nfiles = itsum.nfiles, mfit = numbers.mfit;
  Arr2<int> at("posmap", 1, mfit, 1, std::max(nfiles, 1), 0);
  for (int p = 1; p <= nfiles; ++p)
    for (int i = 1; i <= pp.itr(0, p); ++i) at(pp.itr(i, p), p) = i;

  // compute
  pp.partheld.clear();
  for (int k = 1; k <= numbers.krand; ++k) {
    if (model.diagonal(k)) continue;
    const std::vector<int> traits = effect_traits(k);
    const int kk = static_cast<int>(traits.size());
    for (int i = 1; i <= kk; ++i)
      for (int j = i + 1; j <= kk; ++j) {
        bool held = false, estimated = false;
        for (int p = 1; p <= nfiles && !estimated; ++p) {
          const int a = at(traits[static_cast<std::size_t>(i - 1)], p), b = at(traits[static_cast<std::size_t>(j - 1)], p);
          if (a == 0 || b == 0) continue;
          held = true;
          estimated = pp.pcovs(a, b, k, p) != 0.0;
        }
        if (held && !estimated) pp.partheld.push_back({k, i, j});
      }
  }
}

}  // namespace

void collect_part_ests() {
  // single-file mode: the parts are the file's blocks
  if (plpool.part_singlin) {
    const std::vector<PartIn> parts = read_single_file();
    const int nfiles = static_cast<int>(parts.size());
    check_pooled_effects(parts, std::vector<std::string>(parts.size(), filenames.part_sinfile));
    itsum.nfiles = nfiles;
    itsum.fnames.alloc("filnames", 1, nfiles, filenames.part_sinfile);
    itsum.weights.alloc("weights", 1, nfiles, 1.0);
    alloc_parts(nfiles);
    for (int p = 1; p <= nfiles; ++p) {
      const PartIn& in = parts[static_cast<std::size_t>(p - 1)];
      if (in.has_weight) {
        itsum.weights(p) = in.weight;
        options.weighted = true;
      }
      store_part(p, in);
    }
    find_part_held();
    return;
  }

  // list mode: one part-results file per part, all read before any is
  // stored, so that one report names every part that lacks an effect
  std::vector<PartIn> parts;
  std::vector<std::string> files;
  for (int p = 1; p <= itsum.nfiles; ++p) {
    files.push_back(itsum.fnames(p));
    parts.push_back(read_results_file(itsum.fnames(p), p));
  }
  check_pooled_effects(parts, files);
  alloc_parts(itsum.nfiles);
  for (int p = 1; p <= itsum.nfiles; ++p) store_part(p, parts[static_cast<std::size_t>(p - 1)]);
  find_part_held();
}

void average_covs() {
  // set up
  const int mfit = numbers.mfit, krand = numbers.krand;
  const auto& pp = plpool;
  Arr3<double> covbar;
  Arr3<int> nn;
  covbar.alloc("covbar", {1, mfit, 1, mfit, 0, krand}, 0.0);
  nn.alloc("nn", {1, mfit, 1, mfit, 0, krand}, 0);
  std::vector<double> ww(static_cast<std::size_t>(mfit) * (mfit + 1) / 2);
  std::vector<double> hh(static_cast<std::size_t>(mfit) * mfit);

  // compute: sums over the parts, into the lower triangle whatever the
  // order of a part's traits
  for (int p = 1; p <= itsum.nfiles; ++p) {
    const int n = pp.itr(0, p);
    for (int k = 0; k <= krand; ++k)
      for (int i = 1; i <= n; ++i)
        for (int j = i; j <= n; ++j) {
          const int a = std::min(pp.itr(i, p), pp.itr(j, p)), b = std::max(pp.itr(i, p), pp.itr(j, p));
          nn(b, a, k) += 1;
          covbar(b, a, k) += pp.pcovs(j, i, k, p);
        }
  }
  for (int k = 0; k <= krand; ++k)
    for (int a = 1; a <= mfit; ++a)
      for (int b = a; b <= mfit; ++b)
        if (nn(b, a, k) > 1) covbar(b, a, k) /= nn(b, a, k);

  // compute: per matrix, its eigenvalues, then the floor on its correlations
  alloc_eig(mfit);
  auto& ed = eigendec;
  for (int k = 0; k <= krand; ++k) {
    const int m = model.kkfit(k);
    for (int t = 1; t <= m; ++t)
      if (!(covbar(t, t, k) > 0.0))
        zlm_stop_lines({fmt::free("Error: averaged variance of trait", t, "\"" + std::string(fmt::trim(model.trait(t))) + "\"",
                                  "is not positive:", covbar(t, t, k)),
                        fmt::free("       for matrix", k, fmt::quoted_trimmed(model.krandom(k)), "-", nn(t, t, k), "parts hold it")});
    full2half(covbar.ptr(1, 1, k), ww.data(), mfit, m);
    if (const EigStatus est =
            eigem(ww.data(), ed.eig.ptr(1), numbers.zero, numbers.eigzer, ed.es, mfit, ed.vv.ptr(1, 1), m, ed.ineg);
        est != EigStatus::Ok)
      eigem_stop(est, m);
    if (options.details) {
      std::string l = fmt::free(k);
      for (int i = 1; i <= m; ++i) l += " " + fmt::free_item(ed.eig(i));
      io::screen(l);
    }
    for (int i = 1; i <= m; ++i) plpool.eigall(i, k, 0) = ed.eig(i);

    std::size_t q = 0;
    for (int i = 1; i <= m; ++i)
      for (int j = i; j <= m; ++j)
        ww[q++] = i == j ? 1.0 : covbar(j, i, k) / std::sqrt(covbar(i, i, k) * covbar(j, j, k));
    if (const EigStatus est =
            eigem(ww.data(), ed.eig.ptr(1), numbers.zero, numbers.eigzer, ed.es, mfit, ed.vv.ptr(1, 1), m, ed.ineg);
        est != EigStatus::Ok)
      eigem_stop(est, m);
    const double floor = 1.01 * plpool.part_small;
    int nlow = 0;
    for (int i = 1; i <= m; ++i)
      if (ed.eig(i) < floor) ++nlow;
    if (nlow > 0) {
      // the correlation matrix rebuilt from the raised eigenvalues, back to
      // a unit diagonal; the variances are kept
      auto H = [&](int i, int j) -> double& { return hh[static_cast<std::size_t>((i - 1) + (j - 1) * mfit)]; };
      for (int i = 1; i <= m; ++i)
        for (int j = i; j <= m; ++j) {
          double s = 0.0;
          for (int l = 1; l <= m; ++l) s += ed.vv(i, l) * std::max(ed.eig(l), floor) * ed.vv(j, l);
          H(i, j) = H(j, i) = s;
        }
      for (int i = 1; i <= m; ++i)
        for (int j = i + 1; j <= m; ++j) covbar(j, i, k) = H(j, i) / std::sqrt(H(i, i) * H(j, j)) * std::sqrt(covbar(i, i, k) * covbar(j, j, k));
    }

    // write: the half-stored matrix, or the variances of a diagonal structure
    q = 0;
    for (int i = 1; i <= m; ++i) {
      if (model.diagonal(k)) {
        model.cov(i, k) = covbar(i, i, k);
        continue;
      }
      for (int j = i; j <= m; ++j) model.cov(static_cast<std::int64_t>(++q), k) = covbar(j, i, k);
    }
  }
}

}  // namespace zl

#include "parts/itsumcov.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/zlmroutines.h"
#include "covariance/randomholds.h"
#include "covariance/variances.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "output/subsetests.h"
#include "parts/partfile.h"
#include "parts/partroutes.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/itsum.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/parameters.h"

namespace zl {

namespace {

constexpr int kMaxTraits = 42;
constexpr int kMaxIter = 100000;
constexpr double kWriteFloor = 1e-4;   // smallest eigenvalue of a matrix written
constexpr double kStartFloor = 0.005;  // smallest eigenvalue of a start correlation matrix

bool developer_table() { return options.voran && io::unit_open(io::kItsumTex); }

// ---- the list of parts ---------------------------------------------------------

// A file as the system knows it: two names (a path with "./", a link)
// may lead to one file.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};
struct FileIdHash {
  std::size_t operator()(const FileId& f) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(f.ino) * 1000003u ^ static_cast<std::uint64_t>(f.dev));
  }
};

// A line that cannot be read; with `what`, a line that holds a word where
// it may not, named with it.
[[noreturn]] void list_read_error(const std::string& list, int nread, const std::string& what = "") {
  errl_set(1, "POOL/ITSUM: Error reading list of filenames !");
  errl_set(2, " File name                      : " + fmt::quoted_trimmed(list));
  errl_set(3, " No. of lines read successfully :" + fmt::I(nread, 8));
  if (!what.empty()) errl_set(4, fmt::free("Line", nread + 1, "of the list: " + what));
  write_errlines(1, what.empty() ? 3 : 4, true);
  throw Stop{1, ""};  // not reached
}

}  // namespace

void get_filenames() {
  // set up
  const std::string list(fmt::trim(filenames.subsetfile));
  itsum.nfiles = 0;
  options.weighted = false;
  if (!open_input(io::kSubSetsIn, list)) {
    errl_set(1, "POOL/ITSUM: Cannot open the list of part-results files " + fmt::quoted_trimmed(list));
    write_errlines(1, 1, true);
  }

  // compute: one pass; a part is a line whose file exists
  std::vector<std::string> names;
  std::vector<double> weights;
  std::unordered_map<FileId, int, FileIdHash> files;  // each part file -> its first line
  int nread = 0;
  std::string_view line;
  for (;;) {
    const LineRead r = next_input_line(io::kSubSetsIn, line);
    if (r == LineRead::Eof) break;
    if (r == LineRead::Error) list_read_error(list, nread);
    std::size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
    std::string_view rest = line.substr(b);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    if (fmt::trim(rest).empty() || rest[0] == parameters.cmtsymbol) {
      ++nread;
      continue;
    }
    std::size_t e = 0;
    while (e < rest.size() && rest[e] != ' ' && rest[e] != '\t') ++e;
    const std::string name(rest.substr(0, e));
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      io::screen("POOL/ITSUM: File specified " + fmt::quoted_trimmed(name) + "  does not exist ?!");
      ++nread;
      continue;
    }
    // A weight is a number of at least 0, and the line ends with it: any
    // other text is an error, not 1.0, nor a weight with the rest dropped.
    double w = 1.0;
    io::FreeItems items(rest.substr(e));
    std::string_view tok;
    if (items.next(tok) && (!io::parse_real(tok, w) || w < 0.0))
      list_read_error(list, nread, "\"" + std::string(tok) + "\" is no weight (a number of at least 0)");
    if (items.next(tok))
      list_read_error(list, nread, "\"" + std::string(tok) + "\" follows the weight: a line holds a file name and at most its weight");
    ++nread;
    if (!part_value_ok(w)) {
      errl_set(1, fmt::free("POOL/ITSUM: weight", w, "of part-results file " + fmt::quoted_trimmed(name) + " is out of range"));
      errl_set(2, fmt::free("  ... line", nread, "of " + fmt::quoted_trimmed(list) + "; " + part_value_range()));
      write_errlines(1, 2, true);
    }
    // A part analysis run again appends its line again: the file is one
    // part, whatever its lines or the names that lead to it.
    if (const auto [at, fresh] = files.emplace(FileId{st.st_dev, st.st_ino}, nread); !fresh) {
      errl_set(1, fmt::free("POOL/ITSUM: line", nread, "of " + fmt::quoted_trimmed(list) + " names the file of line", at->second,
                            "again, " + fmt::quoted_trimmed(name) + ": duplicate skipped"));
      write_errlines(1, 1, false);
      continue;
    }
    if (w != 1.0) options.weighted = true;
    names.push_back(name);
    weights.push_back(w);
  }
  close_input(io::kSubSetsIn);

  // check: without a part there is nothing to combine
  const int n = static_cast<int>(names.size());
  if (options.verbose) io::screen(fmt::free("POOL/ITSUM:  No. of subsets =", n));
  if (n == 0) {
    errl_set(1, "POOL/ITSUM: No part-results file listed in " + fmt::quoted_trimmed(list) + " exists");
    write_errlines(1, 1, true);
  }

  // write
  itsum.nfiles = n;
  itsum.fnames.alloc("filnames", 1, n, "");
  itsum.weights.alloc("weights", 1, n, 1.0);
  for (int p = 1; p <= n; ++p) {
    itsum.fnames(p) = names[static_cast<std::size_t>(p - 1)];
    itsum.weights(p) = weights[static_cast<std::size_t>(p - 1)];
    if (options.itsumcov && developer_table())
      io::write_line(io::kItsumTex, fmt::I(p, 4) + fmt::G(itsum.weights(p), 13, 5) + fmt::X(3) + itsum.fnames(p));
  }
}

namespace itsum_detail {

namespace {

// Lines and free-format values of one part-results file, with the number
// of the line last read for messages.
struct PartLines {
  int iun = io::kPartResultsIn;
  int line = 0;
  bool next(std::string_view& s) {
    if (next_input_line(iun, s) != LineRead::Ok) return false;
    ++line;
    return true;
  }
  // n reals from the start of the next line on, over line ends
  RealsRead reals(int n, double* v) {
    int got = 0;
    return read_reals(iun, n, v, got, line);
  }
};

[[noreturn]] void unreadable(const std::string& name, const char* words) {
  io::screen(fmt::free(std::string(words), fmt::quoted_trimmed(name)) + " ");
  stopzelmor();
}

[[noreturn]] void bad_content(const std::string& name, const PartLines& in, const std::string& what) {
  errl_set(1, fmt::free("ITSUMCOV: Error reading part-results file " + fmt::quoted_trimmed(name)));
  errl_set(2, fmt::free("line", in.line, ": " + what));
  write_errlines(1, 2, true);
  throw Stop{1, ""};  // not reached
}

// check_block_name: stops for the header of a block, read on the line last
// read, whose name is that of no covariance matrix of the model (the
// residual and the random effects, names as written, case counting): its
// values would be combined into no matrix, and the matrix it was meant
// for would seem to have no part.
void check_block_name(const std::string& name, const PartLines& in, const std::string& block) {
  // check inputs
  std::string names;
  for (int k = 0; k <= numbers.krand; ++k) {
    const std::string m(fmt::trim(model.krandom(k)));
    if (m == block) return;
    names += (k > 0 ? ", \"" : "\"") + m + "\"";
  }

  // write
  errl_set(1, fmt::free("ITSUMCOV: Error reading part-results file " + fmt::quoted_trimmed(name)));
  errl_set(2, fmt::free("line", in.line, ": the matrix header names \"" + block + "\", no covariance matrix of the model"));
  errl_set(3, fmt::free("  ... the matrices of the model: " + names + " (upper and lower case distinct)"));
  write_errlines(1, 3, true);
  throw Stop{1, ""};  // not reached
}

// The trait of this analysis that a part's trait code stands for: the
// code itself, or its renumbered trait when this analysis renumbers.
int trait_of_code(int c) {
  if (c < 1 || c > kMaxTraits) return 0;
  const int t = datafile.renumber_iq ? datafile.iq_newno(c) : c;
  return t >= 1 && t <= numbers.nq ? t : 0;
}

}  // namespace

PartFile read_part_file(const std::string& name) {
  // set up
  PartFile pf;
  pf.name = name;
  PartLines in;
  if (!open_input(in.iun, name)) unreadable(name, "Error reading from file");

  // compute: the traits; the names fill ceil(nk/30) lines
  std::string_view s, tok;
  int nk = 0;
  if (!in.next(s)) {
    errl_set(1, fmt::free("ITSUMCOV: part-results file " + fmt::quoted_trimmed(name) + " is empty"));
    write_errlines(1, 1, true);
  }
  io::FreeItems first(s);
  if (!first.next(tok) || !io::parse_int(tok, nk) || nk < 1 || nk > kMaxTraits)
    unreadable(name, "Error reading from file");
  for (int l = 1; l < (nk + 29) / 30; ++l)
    if (!in.next(s)) unreadable(name, "Error 2 reading from file");
  std::vector<double> codes(static_cast<std::size_t>(nk));
  if (in.reals(nk, codes.data()) != RealsRead::Ok) unreadable(name, "Error 2 reading from file");
  for (double c : codes) {
    // a code that is not a whole number within the trait range stands for
    // no trait: checked before the conversion, which is undefined past int
    const bool whole = c == std::floor(c) && std::fabs(c) <= kMaxTraits;
    const int t = whole ? trait_of_code(static_cast<int>(c)) : 0;
    if (t == 0 || std::find(pf.traits.begin(), pf.traits.end(), t) != pf.traits.end()) {
      errl_set(1, fmt::free("ITSUMCOV: Part-results file " + fmt::quoted_trimmed(name) + " holds trait", c));
      errl_set(2, fmt::free("          which is not a trait of this analysis, or is given twice"));
      write_errlines(1, 2, true);
    }
    pf.traits.push_back(t);
  }

  // compute: the blocks, up to the blank line that ends them
  const std::size_t nhalf = static_cast<std::size_t>(nk) * (nk + 1) / 2;
  std::vector<double> row(static_cast<std::size_t>(nk));
  for (;;) {
    if (!in.next(s)) bad_content(name, in, "file ends before the counts of records: the file is cut");
    if (blank_line(s)) break;
    BlockHeader h;
    if (!read_block_header(s, false, h)) bad_content(name, in, "matrix header expected");
    check_block_name(name, in, h.name);
    pf.block_names.push_back(h.name);
    std::vector<double> full(static_cast<std::size_t>(nk) * nk);
    for (int i = 1; i <= nk; ++i) {
      if (const RealsRead rr = in.reals(nk, row.data()); rr != RealsRead::Ok)
        bad_content(name, in, rr == RealsRead::End ? "file ends before a matrix row: the file is cut" : "matrix row expected");
      for (int j = 1; j <= nk; ++j) {
        const double v = row[static_cast<std::size_t>(j - 1)];
        if (!part_value_ok(v))
          bad_content(name, in, fmt::free("value", v, "of \"" + h.name + "\", row", i, "column", j, "is out of range;").substr(1) +
                                    " " + part_value_range());
        full[static_cast<std::size_t>((i - 1) * nk + (j - 1))] = v;
      }
    }
    auto at = [&full, nk](int i, int j) -> double& { return full[static_cast<std::size_t>((i - 1) * nk + (j - 1))]; };
    if (const std::optional<Asymmetry> a = part_matrix_symmetric(nk, at)) {
      errl_set(1, fmt::free("ITSUMCOV: Error reading part-results file " + fmt::quoted_trimmed(name)));
      errl_set(2, fmt::free("matrix \"" + h.name + "\" is not symmetric: " + asymmetry_words(*a)));
      errl_set(3, fmt::free("  ... a part analysis writes both triangles of each matrix equal"));
      write_errlines(1, 3, true);
    }
    std::vector<double> half;
    half.reserve(nhalf);
    for (int i = 1; i <= nk; ++i)
      for (int j = i; j <= nk; ++j) half.push_back(full[static_cast<std::size_t>((i - 1) * nk + (j - 1))]);
    pf.blocks.push_back(std::move(half));
  }
  std::vector<double> counts(nhalf);
  for (const int n : {nk, static_cast<int>(nhalf)})
    if (const RealsRead rr = in.reals(n, counts.data()); rr != RealsRead::Ok)
      bad_content(name, in, rr == RealsRead::End ? "file ends before the counts of records and pairs: the file is cut"
                                                 : "counts of records and pairs expected");
  close_input(in.iun);
  return pf;
}

}  // namespace itsum_detail

namespace {

using itsum_detail::PartFile;
using itsum_detail::StartMatrix;

// collect_estimates: the store of matrix irand: every block of that name
// in the parts, in list order, with its part's weight.
PartStore collect_estimates(int irand, const std::vector<PartFile>& parts) {
  PartStore store;
  const std::string want(fmt::trim(model.krandom(irand)));
  for (std::size_t f = 0; f < parts.size(); ++f) {
    const PartFile& pf = parts[f];
    for (std::size_t b = 0; b < pf.blocks.size(); ++b)
      if (pf.block_names[b] == want) store.push_back({pf.traits, pf.blocks[b], itsum.weights(static_cast<std::int64_t>(f) + 1)});
  }
  itsum.nsubsets = static_cast<int>(store.size());
  return store;
}

}  // namespace

namespace {

// show_held: the covariances of matrix irand held at zero, each named with
// why, on the screen and in the log.
void show_held(int irand, const StartMatrix& s) {
  for (int k = 1; k <= s.nqeff; ++k)
    for (int l = k + 1; l <= s.nqeff; ++l) {
      if (!s.mm0[static_cast<std::size_t>(k - 1) + static_cast<std::size_t>(l - 1) * s.nq]) continue;
      const int t = s.iqnew[static_cast<std::size_t>(k)], u = s.iqnew[static_cast<std::size_t>(l)];
      const std::size_t tu = static_cast<std::size_t>(t - 1) + static_cast<std::size_t>(u - 1) * s.nq;
      std::string line;
      if (irand > 0) {
        line = held_random_line({irand, k, l}, "");
      } else if (s.nonzero[tu] > 0) {
        line = held_residual_line(k, l, "the part analyses' estimates of it sum to zero");
      } else {
        line = held_residual_line(k, l, part_zero_reason("traits " + std::to_string(t) + " and " + std::to_string(u),
                                                         s.covered[tu] > 0));
      }
      io::screen(line);
      log_line(line);
    }
}

}  // namespace

namespace itsum_detail {

void get_startmatrix(int irand, const PartStore& store, StartMatrix& s) {
  // set up
  const int nq = numbers.nq;
  const double zero = numbers.zero, eigzero = 100 * zero;
  const std::size_t nn = static_cast<std::size_t>(nq) * nq;
  s.nq = nq;
  s.vk.assign(nn, 0.0);
  s.rr0.assign(nn, 0.0);
  s.rr1.assign(nn, 0.0);
  s.vk1.assign(nn, 0.0);
  s.mm.assign(nn, 0);
  s.mm0.assign(nn, 0);
  s.covered.assign(nn, 0);
  s.nonzero.assign(nn, 0);
  s.vmin.assign(static_cast<std::size_t>(nq) + 1, 1e14);
  s.vmax.assign(static_cast<std::size_t>(nq) + 1, -1e14);
  s.iqnew.assign(static_cast<std::size_t>(nq) + 1, 0);
  s.jqnew.assign(static_cast<std::size_t>(nq) + 1, 0);
  auto ix = [nq](int i, int j) { return static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * nq; };
  const std::string ename(fmt::trim(model.krandom(irand)));
  if (options.verbose) io::screen(" Covariance matrix for " + ename);

  // compute: sums of variances, covariances and correlations, with counts
  int entry = 0;
  for (const PartMatrix& part : store) {
    ++entry;
    const int nk = static_cast<int>(part.traits.size());
    auto z = [&](int i, int j) { return part.half[static_cast<std::size_t>(ihmssf(i, j, nk) - 1)]; };
    for (int i = 1; i <= nk; ++i)
      for (int j = i + 1; j <= nk; ++j) {
        const int t = part.traits[static_cast<std::size_t>(i - 1)], u = part.traits[static_cast<std::size_t>(j - 1)];
        ++s.covered[ix(t, u)];
        ++s.covered[ix(u, t)];
        if (z(i, j) != 0.0) ++s.nonzero[ix(t, u)], ++s.nonzero[ix(u, t)];
      }
    for (int i = 1; i <= nk; ++i) {
      const double d = z(i, i);
      if (!(d > 0.0)) continue;
      const int t = part.traits[static_cast<std::size_t>(i - 1)];
      s.vk[ix(t, t)] += d;
      s.mm[ix(t, t)] += 1;
      s.rr0[ix(t, t)] += 1.0;
      s.vmin[static_cast<std::size_t>(t)] = std::min(s.vmin[static_cast<std::size_t>(t)], d);
      s.vmax[static_cast<std::size_t>(t)] = std::max(s.vmax[static_cast<std::size_t>(t)], d);
      for (int j = i + 1; j <= nk; ++j) {
        const int u = part.traits[static_cast<std::size_t>(j - 1)];
        const double c = z(i, j);
        s.vk[ix(t, u)] += c;
        s.vk[ix(u, t)] += c;
        if (z(j, j) > 0.0) {
          const double r = c / std::sqrt(d * z(j, j));
          s.rr0[ix(t, u)] += r;
          s.rr0[ix(u, t)] += r;
          s.mm[ix(t, u)] += 1;
          s.mm[ix(u, t)] += 1;
        }
      }
    }
    if (options.verbose) {
      std::string line = "Input: Analysis No." + fmt::I(entry, 5) + fmt::X(2) + "Weight" + fmt::G(part.weight, 13, 5) +
                         fmt::X(4) + "Traits";
      for (int i = 0; i < nk; ++i) {
        if (i > 0 && i % 28 == 0) {
          io::screen(line);
          line = std::string(52, ' ');
        }
        line += fmt::I(part.traits[static_cast<std::size_t>(i)], 4);
      }
      io::screen(line);
    }
  }
  if (irand == 0) {
    for (std::size_t k = 0; k < nn; ++k) s.mm0[k] = std::fabs(s.vk[k]) <= zero;
  } else {
    for (std::size_t k = 0; k < nn; ++k) s.mm0[k] = s.covered[k] > 0 && s.nonzero[k] == 0;
  }
  for (std::size_t k = 0; k < nn; ++k)
    if (s.mm[k] > 1) {
      s.vk[k] /= s.mm[k];
      s.rr0[k] /= s.mm[k];
    }

  // write: the averages and ranges
  io::screen(" ");
  io::screen(" Average variances & ranges ");
  const bool dev = developer_table();
  if (dev) io::write_line(io::kItsumTex, "Average input variances and ranges: " + ename);
  for (int t = 1; t <= nq; ++t) {
    const std::string vals = fmt::G(s.vk[ix(t, t)], 16, 6) + fmt::G(s.vmin[static_cast<std::size_t>(t)], 16, 6) +
                             fmt::G(s.vmax[static_cast<std::size_t>(t)], 16, 6);
    io::screen(" " + fmt::pad(model.trait(t), 20) + fmt::I(s.mm[ix(t, t)], 4) + vals);
    if (dev)
      io::write_line(io::kItsumTex, fmt::pad(model.trait(t), 20) + "&" + fmt::I(s.mm[ix(t, t)], 4) + "&" +
                                        fmt::G(s.vk[ix(t, t)], 16, 6) + "&" +
                                        fmt::G(s.vmin[static_cast<std::size_t>(t)], 16, 6) + "&" +
                                        fmt::G(s.vmax[static_cast<std::size_t>(t)], 16, 6) + " \\\\");
  }

  // compute: the effective set; without estimates for every trait it
  // holds the traits with estimates from two parts or more
  bool all = true;
  for (int t = 1; t <= nq; ++t) all = all && s.mm[ix(t, t)] >= 1;
  if (all) {
    s.nqeff = nq;
    for (int t = 1; t <= nq; ++t) s.iqnew[static_cast<std::size_t>(t)] = s.jqnew[static_cast<std::size_t>(t)] = t;
  } else {
    s.nqeff = 0;
    for (int t = 1; t <= nq; ++t)
      if (s.mm[ix(t, t)] > 1) {
        ++s.nqeff;
        s.iqnew[static_cast<std::size_t>(s.nqeff)] = t;
        s.jqnew[static_cast<std::size_t>(t)] = s.nqeff;
      }
    const auto vk = s.vk, rr0 = s.rr0;
    const auto mm = s.mm;
    const auto mm0 = s.mm0;
    std::fill(s.vk.begin(), s.vk.end(), 0.0);
    std::fill(s.rr0.begin(), s.rr0.end(), 0.0);
    std::fill(s.mm.begin(), s.mm.end(), 0);
    std::fill(s.mm0.begin(), s.mm0.end(), 0);
    for (int l = 1; l <= s.nqeff; ++l)
      for (int k = 1; k <= s.nqeff; ++k) {
        const std::size_t o = ix(s.iqnew[static_cast<std::size_t>(k)], s.iqnew[static_cast<std::size_t>(l)]);
        s.vk[ix(k, l)] = vk[o];
        s.rr0[ix(k, l)] = rr0[o];
        s.mm[ix(k, l)] = mm[o];
        s.mm0[ix(k, l)] = mm0[o];
      }
  }
  // Estimates for traits the matrix is not fitted for (or for fewer) would
  // put the rows of other traits under the matrix's name.
  if (s.nqeff != model.kkfit(irand)) {
    errl_set(1, fmt::free("\"ITSUMCOV\" - trying to assemble start matrix"));
    errl_set(2, fmt::free("mismatch in no. effects/info in subsets supplied"));
    errl_set(3, fmt::free("random effect :" + fmt::I(irand, 3) + fmt::X(2) + fmt::pad(model.krandom(irand), 20)));
    errl_set(4, fmt::free("order of fit :" + fmt::I(model.kkfit(irand), 3)));
    errl_set(5, fmt::free("no. of effects from submatrices :" + fmt::I(s.nqeff, 3)));
    write_errlines(1, 5, true);
  }
  const int n = s.nqeff;
  for (int k = 1; k <= n; ++k)
    for (int l = k + 1; l <= n; ++l)
      if (s.mm[ix(k, k)] > 0 && s.mm[ix(l, l)] > 0 && s.mm[ix(k, l)] < 1) {
        io::screen("No estimate for covariance between traits" + fmt::I(k, 3) + " and" + fmt::I(l, 3) + " available !");
        io::screen("   WARNING : treating covariance as zero");
      }
  show_held(irand, s);

  // compute: the average correlation matrix must be positive definite
  std::vector<double> h(static_cast<std::size_t>(n) * (n + 1) / 2), eig(static_cast<std::size_t>(n)),
      vv(static_cast<std::size_t>(n) * n);
  std::size_t p = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) h[p++] = s.rr0[ix(i, j)];
  double es = 0.0;
  int neg = 0;
  if (const EigStatus est = eigem(h.data(), eig.data(), zero, eigzero, es, n, vv.data(), n, neg); est != EigStatus::Ok)
    eigem_stop(est, n);
  if (neg == 0) {
    s.rr1 = s.rr0;
    s.vk1 = s.vk;
    return;
  }

  // compute: eigenvalues regressed towards their mean, the smallest to
  // ten times the eigenvalue zero, then floored
  const double ebar = es / n;
  double emin = std::numeric_limits<double>::max();
  for (double x : eig) emin = std::min(emin, x);
  const double bb = (10 * eigzero - ebar) / (emin - ebar);
  io::screen(" ");
  io::screen(" Minimum eigenvalue           =" + fmt::G(emin, 16, 6));
  io::screen(" Mean eigenvalue              =" + fmt::G(ebar, 16, 6));
  io::screen(" Regression coeff. required   =" + fmt::G(bb, 16, 6));
  for (int l = 1; l <= n; ++l)
    for (int k = 1; k <= n; ++k) {
      double x = 0.0;
      for (int m = 1; m <= n; ++m) {
        const double d = ebar + (eig[static_cast<std::size_t>(m - 1)] - ebar) * bb;
        x += vv[static_cast<std::size_t>(k - 1) + static_cast<std::size_t>(m - 1) * n] * d *
             vv[static_cast<std::size_t>(l - 1) + static_cast<std::size_t>(m - 1) * n];
      }
      s.rr1[ix(k, l)] = x;
    }
  for (int k = 1; k <= n; ++k)
    for (int l = k; l <= n; ++l)
      if (s.mm0[ix(k, l)]) s.rr1[ix(k, l)] = s.rr1[ix(l, k)] = 0.0;
  std::vector<double> eigs;
  tweak_matrix(s.rr1.data(), kStartFloor, n, nq, neg, true, eigzero, options.details ? &eigs : nullptr);
  if (options.details) {
    std::string line = " Tweak: eigs ";
    for (double x : eigs) {
      line += ' ';
      line += fmt::free_item(x);
    }
    io::screen(line);
  }
  for (int k = 1; k <= n; ++k)
    for (int l = k; l <= n; ++l)
      s.vk1[ix(k, l)] = s.vk1[ix(l, k)] = s.rr1[ix(k, l)] * std::sqrt(s.vk[ix(k, k)] * s.vk[ix(l, l)]);
}

}  // namespace itsum_detail

namespace {

void show_tweak(const std::vector<double>& eigs) {
  std::string line = " Tweak: eigs ";
  for (double x : eigs) {
    line += ' ';
    line += fmt::free_item(x);
  }
  io::screen(line);
}

// progress_line: the iterate and the measure its stop compares with the
// criterion, so that the figure means the same in any units of the traits.
void progress_line(int it, double relative) {
  io::screen(" Iterate no." + fmt::I(it, 6) + "  Mean square relative change=" + fmt::G(relative, 16, 6));
}

void put_value(int unit, double v) { io::write_line(unit, fmt::free(full_real(v))); }

std::string short_real(double x) { return std::string(fmt::strip(fmt::ES(x, 13, 5))); }

// not_converged: the iteration of matrix irand ended at its limit of
// iterates without meeting the criterion; said on the screen and in the
// log with the last change, as its matrix is written all the same.
void not_converged(int irand, const SumResult& r) {
  const std::string name = fmt::quoted_trimmed(model.krandom(irand));
  errl_set(1, fmt::free("ITSUMCOV: " + name + " - max. no. of iterates (" + std::to_string(kMaxIter) +
                        ") reached - not converged !"));
  errl_set(2, fmt::free("   ... mean square relative change of the last iterate = " + short_real(r.relative) +
                        " (criterion " + short_real(itsum_convcrit) + ")"));
  errl_set(3, fmt::free("   ... \"" + fmt::trimmed(filenames.pdmatrixfile) + "\" and \"" + fmt::trimmed(filenames.pdbestfile) +
                        "\" hold the matrix of the last iterate"));
  write_errlines(1, 3, false);
}

// Values of the developer table: per matrix, two per element of the upper
// triangle of order nq.
using PairValues = std::vector<std::vector<std::pair<double, double>>>;

// write_pdmatrix: matrix irand, as its iteration r left it, into both
// files.  The variances of random effects in "PDMatrix.dat" carry the
// factor of --itsumN, diagonal structures included, as the note at the
// end of that file says; its blocks are VARIANCE blocks of the parameter
// file, a diagonal matrix's with its option DIA, and a matrix not
// converged has two comment lines before its block, which the reader of
// parameter files passes over.
void write_pdmatrix(int irand, const SumResult& r, StartMatrix& s, PairValues& dev) {
  // set up
  const int nq = numbers.nq, kfit = model.kkfit(irand);
  const double fac = irand >= 1 && itsum.itsum_diafact > 1.0 ? itsum.itsum_diafact : 1.0;
  auto v = [&](int i, int j) -> double& { return s.v(s.vk1, i, j); };
  if (!r.converged) {
    io::write_line(io::kPdMatrix, "# " + fmt::quoted_trimmed(model.krandom(irand)) + " not converged: the limit of " +
                                      std::to_string(kMaxIter) + " iterates reached");
    io::write_line(io::kPdMatrix, "# mean square relative change " + short_real(r.relative) + ", criterion " +
                                      short_real(itsum_convcrit));
  }
  // a diagonal matrix's line names its option, so that the block is read
  // as its variances
  io::write_line(io::kPdMatrix, "VAR" + fmt::X(2) + fmt::pad(model.krandom(irand), 20) + fmt::I(kfit, 4) +
                                    fmt::I(model.krfit(irand), 4) + (model.diagonal(irand) ? "  DIA" : ""));

  // write
  if (model.diagonal(irand)) {
    std::string rec;
    for (int i = 1; i <= kfit; ++i) {
      put_value(io::kPdMatrix, v(i, i) * fac);
      rec += ' ';
      rec += full_real(v(i, i));
    }
    io::write_line(io::kPdBest, rec);
  } else {
    int neg = 0;
    std::vector<double> eigs;
    tweak_matrix(s.vk1.data(), kWriteFloor, s.nqeff, nq, neg, false, 100 * numbers.zero,
                 options.details ? &eigs : nullptr);
    if (options.details) show_tweak(eigs);
    for (int i = 1; i <= kfit; ++i) {
      std::string rec;
      for (int j = i; j <= kfit; ++j) {
        put_value(io::kPdMatrix, j == i ? v(i, j) * fac : v(i, j));
        rec += ' ';
        rec += full_real(v(i, j));
      }
      io::write_line(io::kPdBest, rec);
    }
  }

  // write: the developer table's values
  if (!options.voran) return;
  auto& d = dev[static_cast<std::size_t>(irand)];
  d.assign(static_cast<std::size_t>(nq) * (nq + 1) / 2, {0.0, 0.0});
  std::size_t p = 0;
  for (int i = 1; i <= nq; ++i)
    for (int j = i; j <= nq; ++j, ++p) {
      if (i > kfit || j > kfit) continue;
      if (i == j) {
        d[p] = {s.v(s.vk, i, i), v(i, i)};
      } else {
        const double den = std::sqrt(v(i, i) * v(j, j));
        d[p] = {s.v(s.rr0, i, j), den > 0.0 ? v(i, j) / den : 0.0};
      }
    }
}

void write_pair_table(const StartMatrix& s, const PairValues& dev) {
  const int nq = numbers.nq;
  std::size_t p = 0;
  for (int i = 1; i <= nq; ++i)
    for (int j = i; j <= nq; ++j, ++p) {
      const int mm = s.mm.empty() ? 0 : s.mm[static_cast<std::size_t>(i - 1) + static_cast<std::size_t>(j - 1) * nq];
      std::string row = fmt::I(i, 4) + "&" + fmt::I(j, 4) + "&" + fmt::I(mm, 6);
      for (const auto& d : dev) {
        const auto [a, b] = p < d.size() ? d[p] : std::pair<double, double>{0.0, 0.0};
        for (double x : {a, b})
          row += " &" + (i == j ? fmt::G(x, 14, 6) : fmt::X(3) + fmt::F(x, 8, 3) + fmt::X(3));
      }
      io::write_line(io::kItsumTex, row + "\\\\");
    }
}

}  // namespace

void itsumcovmat() {
  // check inputs: models whose parts cannot be combined
  check_part_model(PartRoute::IterativeSum);
  const double eigzero = 100 * numbers.zero;
  const int nq = numbers.nq, krand = numbers.krand;

  // set up: the files, the list and every part file, read once
  const std::string pdm(fmt::trim(filenames.pdmatrixfile)), pdb(fmt::trim(filenames.pdbestfile));
  io::open_unit(io::kPdMatrix, pdm, io::Mode::Replace);
  io::open_unit(io::kPdBest, pdb, io::Mode::Replace);
  io::write_line(io::kPdBest, " 0.0 0");
  if (options.voran) io::open_unit(io::kItsumTex, "itsum.tex", io::Mode::Write);
  get_filenames();
  std::vector<itsum_detail::PartFile> parts;
  for (int f = 1; f <= itsum.nfiles; ++f) parts.push_back(itsum_detail::read_part_file(itsum.fnames(f)));

  // compute: one matrix after the other
  SumHooks hooks;
  if (options.verbose) hooks.progress = progress_line;
  if (options.details) hooks.tweak_eigs = show_tweak;
  StartMatrix s;
  PairValues dev(static_cast<std::size_t>(krand) + 1);
  for (int irand = 0; irand <= krand; ++irand) {
    const PartStore store = collect_estimates(irand, parts);
    itsum_detail::get_startmatrix(irand, store, s);
    const SumResult r = iter_sumpart(s.nqeff, nq, store, kMaxIter, s.jqnew, itsum_convcrit, s.vk1.data(),
                                     s.mm0.data(), eigzero, SumForm::Closed, hooks);
    if (r.status == SumStatus::ZeroWeights) {
      errl_set(1, fmt::free("ITSUMCOV: the weights of the parts holding " + fmt::quoted_trimmed(model.krandom(irand)) +
                            " sum to zero"));
      errl_set(2, fmt::free("          -> give at least one of them a positive weight in " +
                            fmt::quoted_trimmed(filenames.subsetfile)));
      write_errlines(1, 2, true);
    }
    if (r.converged && options.verbose) io::screen("  Iterations complete");
    progress_line(r.iterates, r.relative);
    if (!r.converged) not_converged(irand, r);
    write_pdmatrix(irand, r, s, dev);
  }

  // write: the closing lines
  if (itsum.itsum_diafact > 1.0)
    io::write_line(io::kPdMatrix,
                   "# Random effects variances have been multiplied by " + fmt::F(itsum.itsum_diafact, 8, 4));
  io::close_unit(io::kPdMatrix);
  io::close_unit(io::kPdBest);
  io::screen("Output files = " + fmt::quoted_trimmed(pdm) + " and  " + fmt::quoted_trimmed(pdb) + " ");
  if (options.voran) {
    write_pair_table(s, dev);
    io::close_unit(io::kItsumTex);
  }
}

}  // namespace zl

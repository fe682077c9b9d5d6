/*
 * Turns counts taken from the data into tagged text lines and, in a run that reads no data, turns
 * such lines back into the same state records. Writing reads the shared records directly, guarding
 * each kind by allocation and bounds. Restoring goes from the file through the parser to a check
 * of each kind's length against the current model, and then into the records. Both directions must
 * walk traits, pairs and classes in the same order, because a line holds bare numbers without
 * indices. Kinds that do not fit leave a default or the existing state, and the user is told where
 * the model depends on it.
 */
#include "covariance/pointdata.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/zlmroutines.h"
#include "dense/xjroutines.h"
#include "io/fmt.h"
#include "io/freeread.h"
#include "io/textin.h"
#include "io/units.h"
#include "state/combinations.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl {

namespace {

// The trailing blank is part of the tag: it separates the kind when writing, and cutting off the
// tag's length when parsing leaves the text starting at the kind.
constexpr std::string_view kDataTag = "#data ";

// One "#data" line: the tag, the kind and the counts.
std::string data_line(const char* kind, const std::vector<std::int64_t>& v) {
  // The tag brings its own blank, so kind "repeats" with counts 3 and 1 gives "#data repeats 3 1".
  std::string line = std::string(kDataTag) + kind;
  for (const std::int64_t x : v) (line += ' ') += std::to_string(x);
  return line;
}

// The pairs i < j of nq traits, row by row, as f(i, j).
template <class F>
std::vector<std::int64_t> per_pair(int nq, F f) {
  // For nq = 3 the order is (1,2), (1,3), (2,3). The restoring loops count through the same order,
  // so a change here must be made there too.
  std::vector<std::int64_t> v;
  for (int i = 1; i < nq; ++i)
    for (int j = i + 1; j <= nq; ++j) v.push_back(f(i, j));
  return v;
}

// The counts of kind, when the file holds n of them.
const std::vector<std::int64_t>* fitting(const std::optional<std::vector<std::int64_t>>& v, std::size_t n) {
  // The pointer refers into the caller's optional, which must outlive its use. An empty list fits
  // n = 0, which is why callers working on pairs also test nq >= 2.
  return v && v->size() == n ? &*v : nullptr;
}

// The lines of the file name; empty when it cannot be read.
std::vector<std::string> file_lines(const std::string& name) {
  std::vector<std::string> out;
  TextFile f;
  if (!f.open(name)) return out;
  std::string_view line;
  LineRead r;
  while ((r = f.next(line)) == LineRead::Ok)
    if (line.substr(0, kDataTag.size()) == kDataTag) out.emplace_back(line);
  // A read error part way drops the lines already collected, so a truncated set of counts is not
  // taken for a complete one.
  if (r == LineRead::Error) out.clear();
  return out;
}

}  // namespace

std::vector<std::string> point_data_lines() {
  std::vector<std::string> out;
  const int nq = numbers.nq;
  const auto& mx = numbers.mxobs;
  if (mx.allocated() && mx.lo() == 1 && mx.hi() >= nq) {
    std::vector<std::int64_t> v;
    for (int q = 1; q <= nq; ++q) v.push_back(mx(q));
    out.push_back(data_line("repeats", v));
  }
  // The two pair tables are filled on opposite sides of the diagonal: pairs is read at (j, i),
  // same_time at (i, j), both with i < j.
  const auto& c = combinations;
  if (nq >= 2 && c.pairs.allocated() && c.pairs.hi1() >= nq && c.pairs.hi2() >= nq)
    out.push_back(data_line("together", per_pair(nq, [&](int i, int j) { return std::int64_t{c.pairs(j, i)}; })));
  if (nq >= 2 && c.same_time.allocated() && c.same_time.hi1() >= nq && c.same_time.hi2() >= nq)
    out.push_back(data_line("sametime", per_pair(nq, [&](int i, int j) { return c.same_time(i, j); })));
  const auto& cl = model.me_nlevels;
  if (options.randreg && cl.allocated() && cl.lo() == 1 && cl.hi() >= model.rr_resteps) {
    std::vector<std::int64_t> v;
    for (int m = 1; m <= model.rr_resteps; ++m) v.push_back(cl(m));
    out.push_back(data_line("classes", v));
  }
  const auto& ct = model.me_ntrait;
  if (options.randreg && nq >= 2 && ct.allocated() && ct.hi1() >= model.rr_resteps && ct.hi2() >= nq) {
    std::vector<std::int64_t> v;
    for (int m = 1; m <= model.rr_resteps; ++m)
      for (int q = 1; q <= nq; ++q) v.push_back(ct(m, q));
    out.push_back(data_line("classtraits", v));
  }
  // The second index is the packed position from ihmssf, which has places for the diagonal too.
  // With nq = 3 the table needs 6 columns, of which the 3 for i < j are written per class.
  const auto& cp = model.me_npair;
  if (options.randreg && nq >= 2 && cp.allocated() && cp.hi1() >= model.rr_resteps && cp.hi2() >= nq * (nq + 1) / 2) {
    std::vector<std::int64_t> v;
    for (int m = 1; m <= model.rr_resteps; ++m)
      for (int i = 1; i < nq; ++i)
        for (int j = i + 1; j <= nq; ++j) v.push_back(cp(m, ihmssf(i, j, nq)));
    out.push_back(data_line("classpairs", v));
  }
  return out;
}

// Each kind is stored independently, and a later valid line of a kind replaces an earlier one. A
// kind without numbers gives a present but empty list, which differs from an absent one.
PointData parse_point_data(const std::vector<std::string>& lines) {
  PointData d;
  for (const std::string& line : lines) {
    if (std::string_view(line).substr(0, kDataTag.size()) != kDataTag) continue;
    io::FreeItems items(std::string_view(line).substr(kDataTag.size()));
    std::string_view kind, tok;
    if (!items.next(kind)) continue;
    std::vector<std::int64_t> v;
    bool ok = true;
    while (ok && items.next(tok)) {
      std::int64_t x = 0;
      // The upper limit is that of a 32-bit integer because the restoring code narrows most counts
      // to int. A failing value ends the loop, and the whole line is then skipped.
      ok = io::parse_int(tok, x) && x >= 0 && x <= std::numeric_limits<std::int32_t>::max();
      v.push_back(x);
    }
    if (!ok) continue;
    if (kind == "repeats") d.repeats = v;
    if (kind == "together") d.together = v;
    if (kind == "sametime") d.sametime = v;
    if (kind == "classes") d.classes = v;
    if (kind == "classtraits") d.classtraits = v;
    if (kind == "classpairs") d.classpairs = v;
  }
  return d;
}

void restore_point_data() {
  // set up: the counts the file holds, for this model
  const std::string best = fmt::trimmed(filenames.bestfile);
  // An unreadable file and one without "#data" lines both give an empty list later, so readability
  // is tested first: the former must leave the state alone, the latter leads to the assumptions.
  TextFile probe;
  if (!probe.open(best)) return;
  probe.close();
  const PointData d = parse_point_data(file_lines(best));
  const int nq = numbers.nq;
  const std::size_t npairs = static_cast<std::size_t>(nq) * (nq - 1) / 2;
  const std::string code(fmt::trim(residualvars.repeat_resids));
  const bool sampling = options.aisample_only;
  // the residual covariances the counts decide on: a full residual matrix
  // of several traits, outside random regression (its control variable
  // decides there) and ZEROALL (which holds them all)
  const bool residual_pairs = nq >= 2 && !options.randreg && !model.diagonal(0) && code != "ZEROALL";
  // Phrases for the closing message, each worded to follow "the results take".
  std::vector<std::string> assumed;

  // compute: records per trait (the PEQ elements), or every trait of a PEQ
  // effect with repeated records
  if (const auto* v = fitting(d.repeats, static_cast<std::size_t>(nq))) {
    numbers.mxobs.alloc("mxobs", 1, std::max(nq, 1), 0);
    for (int q = 1; q <= nq; ++q) numbers.mxobs(q) = static_cast<int>((*v)[static_cast<std::size_t>(q - 1)]);
    // as the check of the data counts them: only when some trait has them
    numbers.nq_repeats = numbers.nq_single = 0;
    // Counts 3 1 2 give nq_repeats = 2 and nq_single = 1, whereas 1 1 1 leaves both at 0.
    const bool any = std::any_of(v->begin(), v->end(), [](std::int64_t n) { return n > 1; });
    for (int q = 1; q <= nq && any; ++q) ++(numbers.mxobs(q) > 1 ? numbers.nq_repeats : numbers.nq_single);
  } else if (residualvars.peq_model) {
    // The fill value 2 is the smallest that passes the "> 1" test for repeated records.
    numbers.mxobs.alloc("mxobs", 1, std::max(nq, 1), 2);
    numbers.nq_repeats = nq;
    numbers.nq_single = 0;
    if (nq >= 2) assumed.push_back("every trait as having repeated records (every element of the PEQ effect estimated)");
  }

  // compute: the pairs of traits recorded together, and at one time
  if (const auto* v = fitting(d.together, npairs); v && nq >= 2) {
    auto& p = combinations.pairs;
    p.alloc("pairs", 1, nq, 1, nq, 0);
    // Runs through the flat list in the order per_pair wrote it; the length check guarantees that
    // it ends exactly at the last pair.
    std::size_t k = 0;
    for (int i = 1; i < nq; ++i)
      for (int j = i + 1; j <= nq; ++j) p(j, i) = static_cast<std::int32_t>((*v)[k++]);
  } else if (residual_pairs && !sampling) {
    // Nothing is stored here: the pair table stays as it was, and just the assumption is reported.
    assumed.push_back("every pair of traits as recorded together (no residual covariance held for want of records)");
  }
  if (code == "TSELECT") {
    if (const auto* v = fitting(d.sametime, npairs); v && nq >= 2) {
      auto& t = combinations.same_time;
      t.alloc("sametime", 1, nq, 1, nq, 0);
      std::size_t k = 0;
      for (int i = 1; i < nq; ++i)
        for (int j = i + 1; j <= nq; ++j) t(i, j) = (*v)[k++];
    } else if (residual_pairs && !sampling) {
      assumed.push_back("the traits recorded together as recorded at one time (RPTCOV TSELECT)");
    }
  }

  // compute: the values in each residual class
  if (options.randreg) {
    const int steps = model.rr_resteps;
    if (const auto* v = fitting(d.classes, static_cast<std::size_t>(std::max(steps, 0)))) {
      model.me_nlevels.alloc("me_nlev", 1, std::max(steps, 1), 0);
      for (int m = 1; m <= steps; ++m) model.me_nlevels(m) = static_cast<int>((*v)[static_cast<std::size_t>(m - 1)]);
    } else if (steps > 1 && !sampling) {
      assumed.push_back("every residual class as holding records (none held at its starting values)");
    }
    // Classes are the outer loop, traits the inner: 2 classes and 3 traits need 6 counts, the
    // fourth being class 2, trait 1. A negative number of classes is raised to 0 before the cast,
    // which would otherwise wrap to a huge size.
    const std::size_t ncells = static_cast<std::size_t>(std::max(steps, 0)) * static_cast<std::size_t>(nq);
    if (const auto* v = fitting(d.classtraits, ncells); v && nq >= 2) {
      model.me_ntrait.alloc("me_ntrai", 1, std::max(steps, 1), 1, nq, 0);
      std::size_t k = 0;
      for (int m = 1; m <= steps; ++m)
        for (int q = 1; q <= nq; ++q) model.me_ntrait(m, q) = static_cast<int>((*v)[k++]);
    } else if (steps > 1 && nq >= 2 && !sampling) {
      assumed.push_back("every trait as recorded in every residual class with records (none held for want of them)");
    }
    const std::size_t npc = static_cast<std::size_t>(std::max(steps, 0)) * static_cast<std::size_t>(npairs);
    if (const auto* v = fitting(d.classpairs, npc); v && nq >= 2) {
      // Allocated with the diagonal places, which the loops below skip and which keep the initial
      // 0.
      model.me_npair.alloc("me_npair", 1, std::max(steps, 1), 1, nq * (nq + 1) / 2, 0);
      std::size_t k = 0;
      for (int m = 1; m <= steps; ++m)
        for (int i = 1; i < nq; ++i)
          for (int j = i + 1; j <= nq; ++j) model.me_npair(m, ihmssf(i, j, nq)) = (*v)[k++];
    } else if (nq >= 2 && !sampling) {
      // Unlike the two assumptions above, this one is reported for a single residual class as
      // well, since a pair of traits can lack shared records there too.
      assumed.push_back("every two traits as recorded at one value on one animal in every residual class (none held)");
    }
  }

  // write: what the results take without the counts
  if (assumed.empty()) return;
  // Reached when at least one assumption was made; a file whose counts all fit is restored
  // silently.
  std::vector<std::string> lines{" \"" + best + "\" records no counts of the data that fit this model (a file of an earlier",
                                 " version, a pooled point or one of a run of another model): the results take"};
  for (const std::string& a : assumed) lines.push_back("   " + a);
  lines.push_back(" ... one more iterate of this model (-c --aireml1) writes \"" + best + "\" anew with them");
  for (const std::string& l : lines) {
    io::screen(l);
    log_line(l);
  }
}

}  // namespace zl

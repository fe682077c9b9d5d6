// Pre-processed files written from plain ones, and the results of the two
// routes compared.  A pre-processed data file (--dpproc) holds the codes of
// every effect as running numbers; a pre-processed pedigree (--ppproc) one
// line per animal, "animal sire dam F d [shares]", the parents by their
// lines.  write_data and write_pedigree number the levels as the manual
// says (section 4.1) and keep what they did, so that compare_routes can
// read the results of the pre-processed run back to the plain codes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace zl_e2e::preproc {

namespace fs = std::filesystem;
using WordRows = std::vector<std::vector<std::string>>;

// ---- the layout of a data file ----

// The kind of a data column: 'v' kept as it stands (traits, covariables,
// weights, subjects, times); 'f' a fixed or extra effect, numbered over
// the records of each trait; 'r' a random effect without relationships,
// numbered over all records; 'c' the control variable of a random
// regression, numbered over all records by rank; 'a' an animal of the
// pedigree, its line in the pre-processed pedigree; 'g' a level of a
// general inverse, its row in NAME.codes.  Effects are numbered in the
// order of their codes, 1 for the smallest.
struct Column {
  char kind = 'v';
  std::string name;
};

// Columns of all traits on one line, or (trait_first) of each trait on
// lines that begin with the trait number.
struct Layout {
  bool trait_first = false;
  std::vector<std::vector<Column>> traits;
  const std::vector<Column>& of(int q) const { return traits[trait_first ? static_cast<std::size_t>(q - 1) : 0]; }
};

// layout: "a:animal f:herd v" (all traits on one line) or, with the trait
// number first, "T | a:animal f:herd v | a:animal v".
inline Layout layout(const std::string& spec) {
  Layout l;
  std::istringstream in(spec);
  std::vector<Column>* cur = nullptr;
  l.traits.emplace_back();
  cur = &l.traits.back();
  for (std::string w; in >> w;) {
    if (w == "T") {
      l.trait_first = true;
      l.traits.clear();
    } else if (w == "|") {
      l.traits.emplace_back();
      cur = &l.traits.back();
    } else {
      cur->push_back({w[0], w.size() > 2 ? w.substr(2) : ""});
    }
  }
  return l;
}

// ---- files ----

inline WordRows read_rows(const fs::path& f) {
  WordRows rows;
  std::ifstream in(f);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::vector<std::string> r;
    for (std::string w; ls >> w;) r.push_back(w);
    if (!r.empty() && r[0][0] != '#') rows.push_back(r);
  }
  return rows;
}

inline void write_rows(const fs::path& f, const WordRows& rows) {
  std::ofstream out(f, std::ios::trunc);
  for (const auto& r : rows) {
    for (std::size_t k = 0; k < r.size(); ++k) out << (k ? " " : "") << r[k];
    out << "\n";
  }
}

inline long long whole(const std::string& s) { return static_cast<long long>(std::trunc(std::atof(s.c_str()))); }

// The word after `key` on the first line of the parameter file par that
// begins with it ("DATA" gives the data file); "" when none.
inline std::string par_word(const fs::path& par, const std::string& key, int at = 1) {
  for (const auto& r : read_rows(par))
    if (r[0] == key && static_cast<int>(r.size()) > at) return r[static_cast<std::size_t>(at)];
  return "";
}

// ---- numbering ----

// How the pre-processed files were written: per effect the running number
// of each code and back (fixed and extra effects of a trait-first file per
// trait, "herd/2"), and the line of each animal.
struct Numbering {
  std::map<std::string, std::map<long long, long long>> run, orig;
  std::map<long long, long long> line;  // animal -> line of the pre-processed pedigree
  std::set<std::string> random;         // the effects numbered over all records ('r')
  // key: the numbering of a fixed effect `name` of trait q
  std::string key(const std::string& name, int q) const {
    return run.count(name + "/" + std::to_string(q)) ? name + "/" + std::to_string(q) : name;
  }
};

// The key of column c of trait q's columns.
inline std::string column_key(const Layout& l, const Column& c, int q) {
  return c.kind == 'f' && l.trait_first ? c.name + "/" + std::to_string(q) : c.name;
}

// animals: the codes of the 'a' columns of data file `data`.
inline std::set<long long> animals(const fs::path& data, const Layout& l) {
  std::set<long long> a;
  for (const auto& r : read_rows(data)) {
    const int q = l.trait_first ? static_cast<int>(whole(r[0])) : 1;
    const std::size_t first = l.trait_first ? 1 : 0;
    const auto& cols = l.of(q);
    for (std::size_t k = 0; k < cols.size() && first + k < r.size(); ++k)
      if (cols[k].kind == 'a' && whole(r[first + k]) != 0) a.insert(whole(r[first + k]));
  }
  return a;
}

// write_pedigree: the pre-processed form of pedigree file `from` (animal,
// sire, dam, then `shares` group shares) into `to`: every animal of the
// file, its parents and the animals of the data, by ascending identity,
// each line "animal sire-line dam-line F d [shares]" with its inbreeding
// F and its Mendelian-sampling variance d by the tabular method.  The
// lines of the animals go to n.line.
inline void write_pedigree(const fs::path& from, const fs::path& to, int shares, const std::set<long long>& data,
                           Numbering& n) {
  std::map<long long, std::vector<std::string>> rec;
  std::set<long long> ids(data.begin(), data.end());
  for (const auto& r : read_rows(from)) {
    rec[whole(r[0])] = r;
    for (int c = 0; c < 3; ++c)
      if (whole(r[static_cast<std::size_t>(c)]) > 0) ids.insert(whole(r[static_cast<std::size_t>(c)]));
  }
  const std::vector<long long> order(ids.begin(), ids.end());
  for (std::size_t i = 0; i < order.size(); ++i) n.line[order[i]] = static_cast<long long>(i) + 1;
  const std::size_t N = order.size();
  std::vector<double> A(N * N, 0.0);
  auto at = [&](long long i, long long j) -> double& { return A[static_cast<std::size_t>(i - 1) * N + (j - 1)]; };
  WordRows out;
  for (std::size_t k = 0; k < N; ++k) {
    const long long id = order[k], i = static_cast<long long>(k) + 1;
    const auto it = rec.find(id);
    const long long s = it == rec.end() ? 0 : n.line[whole(it->second[1])] * (whole(it->second[1]) > 0);
    const long long d = it == rec.end() ? 0 : n.line[whole(it->second[2])] * (whole(it->second[2]) > 0);
    for (long long j = 1; j < i; ++j) at(i, j) = at(j, i) = 0.5 * ((s ? at(j, s) : 0) + (d ? at(j, d) : 0));
    at(i, i) = 1 + (s && d ? 0.5 * at(s, d) : 0);
    const double fs_ = s ? at(s, s) - 1 : 0, fd = d ? at(d, d) - 1 : 0;
    const double var = s && d ? 0.5 - 0.25 * (fs_ + fd) : s ? 0.75 - 0.25 * fs_ : d ? 0.75 - 0.25 * fd : 1.0;
    std::ostringstream f, v;
    f.precision(15);
    v.precision(15);
    f << at(i, i) - 1;
    v << var;
    std::vector<std::string> line = {std::to_string(id), std::to_string(s), std::to_string(d), f.str(), v.str()};
    if (shares > 0 && (it == rec.end() || static_cast<int>(it->second.size()) < 3 + shares))
      ADD_FAILURE() << "animal " << id << " has no group shares in " << from;
    for (int g = 0; g < shares && it != rec.end(); ++g) line.push_back(it->second[static_cast<std::size_t>(3 + g)]);
    out.push_back(line);
  }
  write_rows(to, out);
}

// write_data: the pre-processed form of data file `from` (layout l) into
// `to`.  The animals take their lines from n.line when it is filled (a
// pre-processed pedigree), else they stay; the levels of a general inverse
// their rows from NAME.codes in folder dir.
inline void write_data(const fs::path& from, const fs::path& to, const Layout& l, const fs::path& dir, Numbering& n) {
  const WordRows rows = read_rows(from);
  auto cells = [&](auto&& visit) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const int q = l.trait_first ? static_cast<int>(whole(rows[r][0])) : 1;
      const std::size_t first = l.trait_first ? 1 : 0;
      const auto& cols = l.of(q);
      for (std::size_t k = 0; k < cols.size() && first + k < rows[r].size(); ++k) visit(r, first + k, cols[k], q);
    }
  };
  // compute: the codes of each effect, then their running numbers
  std::map<std::string, std::set<long long>> codes;
  cells([&](std::size_t r, std::size_t k, const Column& c, int q) {
    if (c.kind == 'f' || c.kind == 'r' || c.kind == 'c') codes[column_key(l, c, q)].insert(whole(rows[r][k]));
    if (c.kind == 'r') n.random.insert(c.name);
  });
  for (const auto& [key, set] : codes) {
    long long k = 0;
    for (long long v : set) {
      n.run[key][v] = ++k;
      n.orig[key][k] = v;
    }
  }
  std::map<std::string, std::map<long long, long long>> gin;
  cells([&](std::size_t, std::size_t, const Column& c, int) {
    if (c.kind != 'g' || gin.count(c.name)) return;
    for (const auto& r : read_rows(dir / (c.name + ".codes"))) gin[c.name][whole(r[1])] = whole(r[0]);
  });
  // write
  WordRows out = rows;
  cells([&](std::size_t r, std::size_t k, const Column& c, int q) {
    const long long v = whole(rows[r][k]);
    if (c.kind == 'f' || c.kind == 'r' || c.kind == 'c') out[r][k] = std::to_string(n.run[column_key(l, c, q)][v]);
    if (c.kind == 'a' && !n.line.empty() && v != 0) out[r][k] = std::to_string(n.line.at(v));
    if (c.kind == 'g') out[r][k] = std::to_string(gin[c.name].at(v));
  });
  write_rows(to, out);
}

// ---- the results of two runs ----

inline bool number(const std::string& s, double& x) {
  char* end = nullptr;
  x = std::strtod(s.c_str(), &end);
  return end && *end == '\0' && end != s.c_str();
}

// near: two printed numbers alike to their last digits (the runs number
// the equations apart, so their rounding differs).
inline bool near(double a, double b) { return std::fabs(a - b) <= 1e-4 * std::max(std::fabs(a), std::fabs(b)) + 1e-5; }

// same_words: the words of two lines alike, numbers near.
inline bool same_words(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    double x = 0, y = 0;
    if (number(a[k], x) && number(b[k], y) ? !near(x, y) : a[k] != b[k]) return false;
  }
  return true;
}

inline std::vector<std::string> words(const std::string& line) {
  std::istringstream ls(line);
  std::vector<std::string> w;
  for (std::string s; ls >> s;) w.push_back(s);
  return w;
}

// The lines of a result file from the first one holding `from` on,
// without those holding any of `skip`.
inline std::vector<std::vector<std::string>> result_lines(const fs::path& f, const std::string& from,
                                                          const std::vector<std::string>& skip) {
  std::vector<std::vector<std::string>> out;
  bool on = from.empty();
  for (const std::string& l : zl::testing_files::file_lines(f.string())) {
    on = on || l.find(from) != std::string::npos;
    if (!on || l.find("end of file") != std::string::npos) continue;
    if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return l.find(s) != std::string::npos; }))
      continue;
    out.push_back(words(l));
  }
  return out;
}

inline void expect_same_lines(const std::vector<std::vector<std::string>>& plain,
                              const std::vector<std::vector<std::string>>& pre, const std::string& file) {
  ASSERT_EQ(plain.size(), pre.size()) << file;
  for (std::size_t k = 0; k < plain.size(); ++k) {
    std::string a, b;
    for (const auto& w : plain[k]) a += w + " ";
    for (const auto& w : pre[k]) b += w + " ";
    EXPECT_TRUE(same_words(plain[k], pre[k])) << file << " line " << k + 1 << "\n plain: " << a << "\n  pre: " << b;
  }
}

// Solutions of a random effect by (code, trait): the words after the
// running number.  Lines of a further trait carry no code: the one above.
inline std::map<std::pair<long long, int>, std::vector<std::string>> random_solutions(const fs::path& f) {
  std::map<std::pair<long long, int>, std::vector<std::string>> s;
  long long code = 0;
  for (const auto& w : result_lines(f, "", {"Run N", "end of file"})) {
    if (w.size() >= 6) {
      code = whole(w[1]);
      s[{code, static_cast<int>(whole(w[2]))}] = std::vector<std::string>(w.begin() + 3, w.end());
    } else if (w.size() >= 4) {
      s[{code, static_cast<int>(whole(w[1]))}] = std::vector<std::string>(w.begin() + 2, w.end());
    }
  }
  return s;
}

// compare_routes: the results of the plain run in folder a and of the
// pre-processed run in folder b, written with numbering n: log L and the
// estimates ("BestPoint", "LogLikeOnly"), "SumEstimates.out" with its
// labels, the fixed solutions (the codes read back), the solutions of
// every random effect by code (an animal of the plain run's pruned
// pedigree by its identity), the residuals and "RepeatedRecordCounts".
// pruned: the pre-processed pedigree holds animals the plain run prunes,
// so "No. of levels" of a genetic effect differs; lines of
// "SumEstimates.out" holding `skip` are not compared either (what the two
// parameter files give apart).
inline void compare_routes(const fs::path& a, const fs::path& b, const Numbering& n, bool pruned,
                           const std::string& skip_too = "") {
  // log L and estimates
  for (const char* f : {"BestPoint", "LogLikeOnly"}) {
    if (!fs::exists(a / f)) continue;
    const auto x = zl::testing_files::file_lines((a / f).string()), y = zl::testing_files::file_lines((b / f).string());
    ASSERT_FALSE(y.empty()) << f;
    double la = 0, lb = 0;
    std::istringstream(x[0]) >> la;
    std::istringstream(y[0]) >> lb;
    EXPECT_NEAR(la, lb, 1e-7 * std::max(1.0, std::fabs(la))) << f;
    std::vector<double> va, vb;
    for (std::size_t k = 1; k < x.size(); ++k)
      for (const auto& w : words(x[k])) {
        double v = 0;
        if (number(w, v)) va.push_back(v);
      }
    for (std::size_t k = 1; k < y.size(); ++k)
      for (const auto& w : words(y[k])) {
        double v = 0;
        if (number(w, v)) vb.push_back(v);
      }
    ASSERT_EQ(va.size(), vb.size()) << f;
    // the runs' rounding differs, and a few iterates of a flat likelihood
    // can carry it to the sixth digit of an estimate
    for (std::size_t k = 0; k < va.size(); ++k) EXPECT_NEAR(va[k], vb[k], 1e-5 * std::max(1.0, std::fabs(va[k]))) << f;
  }
  // the estimates with their labels
  if (fs::exists(a / "SumEstimates.out")) {
    std::vector<std::string> skip = {"Data file", "Pedigree file", "Parameter file"};
    if (pruned) skip.push_back("No. of levels");
    if (!skip_too.empty()) skip.push_back(skip_too);
    expect_same_lines(result_lines(a / "SumEstimates.out", "No. of traits", skip),
                      result_lines(b / "SumEstimates.out", "No. of traits", skip), "SumEstimates.out");
  }
  // fixed solutions, the pre-processed codes read back
  if (fs::exists(a / "FixSolutions.out")) {
    auto x = result_lines(a / "FixSolutions.out", "Fixed effects", {});
    auto y = result_lines(b / "FixSolutions.out", "Fixed effects", {});
    int q = 1;
    for (auto& w : y) {
      if (w.size() > 5 && w[0] == "Fixed" && w[3] == "trait") q = static_cast<int>(whole(w[5]));
      const std::string key = w.size() > 4 ? n.key(w[1], q) : "";
      double c = 0;
      if (n.orig.count(key) && number(w[2], c)) w[2] = std::to_string(n.orig.at(key).at(static_cast<long long>(c)));
    }
    expect_same_lines(x, y, "FixSolutions.out");
  }
  // random solutions by code
  for (const auto& e : fs::directory_iterator(a)) {
    const std::string f = e.path().filename().string();
    if (f.rfind("RnSoln_", 0) != 0) continue;
    const std::string effect = f.substr(7, f.size() - 11);
    const auto x = random_solutions(e.path());
    auto y = random_solutions(b / f);
    if (n.random.count(effect) && n.orig.count(effect)) {
      std::map<std::pair<long long, int>, std::vector<std::string>> back;
      for (const auto& [k, v] : y) back[{n.orig.at(effect).at(k.first), k.second}] = v;
      y = back;
    }
    EXPECT_EQ(x.size(), pruned ? std::min(x.size(), y.size()) : y.size()) << f;
    for (const auto& [k, v] : x) {
      ASSERT_TRUE(y.count(k)) << f << " code " << k.first << " trait " << k.second;
      EXPECT_TRUE(same_words(v, y.at(k))) << f << " code " << k.first << " trait " << k.second;
    }
  }
  // residuals and the counts of repeated records
  for (const char* f : {"Residuals.dat", "RepeatedRecordCounts"}) {
    ASSERT_EQ(fs::exists(a / f), fs::exists(b / f)) << f;
    if (fs::exists(a / f)) expect_same_lines(result_lines(a / f, "", {}), result_lines(b / f, "", {}), f);
  }
}

}  // namespace zl_e2e::preproc

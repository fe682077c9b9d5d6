// --best --readai after a reduced-rank analysis (cases readai_pc_held_residual
// and readai_pc_noreord: three traits, residual at full rank, group at rank
// 2).  The sampling covariances of the components are J C J', C the inverse
// of the block of "AvInfoParms" that carries information (the rows of held
// parameters are 0) and J the derivatives of the components with respect
// to the factor elements, in the forms and pivot orders the file records
// after its elements.  Both are worked out here from the files: the
// factor of each matrix of "BestPoint" in the file's pivot order, J from
// sigma_ab = sum_c L(a, c) L(b, c).  The phenotypic covariances are the
// sums of the residual and group ones.  Held components have no line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_matrices.h"

namespace {

namespace fs = std::filesystem;

// The errors of the component lines of a summary, by position.
std::map<int, double> component_errors(const std::string& text) {
  std::map<int, double> out;
  for (const auto& line : zl::testing_files::split_lines(text)) {
    std::istringstream in(line);
    int pos = 0;
    std::string covs, m, i, j;
    double est = 0, se = 0;
    if (in >> pos >> covs >> m >> i >> j >> est >> se && covs == "COVS") out[pos] = se;
  }
  return out;
}

// One matrix of order 3 as "AvInfoParms" records it.
struct Stored {
  bool logs = false;
  int order[3] = {};  // trait (0..2) of each pivot position
  int rank = 3;
};

TEST(ReadAiReducedRank, ErrorsInTheFormsOfTheFile) {
  for (const char* name : {"readai_pc_held_residual", "readai_pc_noreord"}) {
    SCOPED_TRACE(name);
    // run the case
    const fs::path src = fs::path(ZELMOR_CASES_DIR) / name, w = fs::current_path() / "readai-pc";
    fs::remove_all(w);
    fs::create_directories(w);
    for (const char* f : {"run.par", "BestPoint", "AvInfoParms"}) fs::copy(src / f, w / f);
    const std::string cmd =
        "cd '" + w.string() + "' && '" + ZELMOR_EXE + "' --best --readai --batch run > stdout.txt 2>&1 < /dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << zl::testing_files::slurp(w / "stdout.txt");

    // the files: the AI matrix of the 11 parameters and the forms; the
    // estimates, residual then group, upper triangles row by row
    const int np = 11;
    zl::testing_spd::Dense ai(np);
    Stored st[2];
    st[1].rank = 2;
    {
      std::istringstream in(zl::testing_files::slurp((src / "AvInfoParms").string()));
      std::string line;
      std::getline(in, line);
      for (int k = 0; k < np * (np + 1) / 2; ++k) {
        int i = 0, j = 0;
        double v = 0;
        ASSERT_TRUE(in >> i >> j >> v);
        ai(i - 1, j - 1) = ai(j - 1, i - 1) = v;
      }
      std::getline(in, line);
      std::getline(in, line);  // the separator
      for (Stored& s : st) {
        std::getline(in, line);
        ASSERT_EQ(line.substr(0, 8), "Cholesky") << line;
        std::istringstream f(line.substr(8));
        std::string flag;
        f >> flag;
        s.logs = flag == "T";
        for (int& t : s.order) {
          ASSERT_TRUE(f >> t) << line;
          --t;
        }
      }
    }
    std::vector<double> bp;
    {
      std::istringstream in(zl::testing_files::slurp((src / "BestPoint").string()));
      std::string head;
      std::getline(in, head);
      for (double x; in >> x;) bp.push_back(x);
    }
    ASSERT_EQ(bp.size(), 12u);

    // J: components (6 per matrix) by parameters (6 and 5)
    std::vector<std::vector<double>> jac(12, std::vector<double>(np, 0.0));
    auto comp = [](int a, int b) { return a <= b ? a * 3 - a * (a - 1) / 2 + (b - a) : -1; };  // (a, b) from 0
    int p0 = 0;
    for (int m = 0; m < 2; ++m) {
      const Stored& s = st[m];
      double sig[3][3];
      for (int a = 0; a < 3; ++a)
        for (int b = a; b < 3; ++b) sig[a][b] = sig[b][a] = bp[static_cast<std::size_t>(6 * m + comp(a, b))];
      double l[3][3] = {};  // l[pivot position][column]
      for (int c = 0; c < s.rank; ++c)
        for (int r = c; r < 3; ++r) {
          double x = sig[s.order[r]][s.order[c]];
          for (int k = 0; k < c; ++k) x -= l[r][k] * l[c][k];
          l[r][c] = r == c ? std::sqrt(x) : x / l[c][c];
        }
      int p = p0;
      for (int c = 0; c < s.rank; ++c)
        for (int r = c; r < 3; ++r, ++p) {
          // d sigma(ta, tb) / d L(r, c), with ta, tb the traits of pivot positions
          const double scale = r == c && s.logs ? l[r][c] : 1.0;
          for (int q = 0; q < 3; ++q) {
            const int ta = s.order[r], tb = s.order[q];
            jac[static_cast<std::size_t>(6 * m + comp(std::min(ta, tb), std::max(ta, tb)))][static_cast<std::size_t>(p)] =
                (q == r ? 2.0 : 1.0) * l[q][c] * scale;
          }
        }
      p0 = p;
    }
    ASSERT_EQ(p0, np);

    // C: the inverse of the block of the parameters with information
    std::vector<int> freed;
    for (int i = 0; i < np; ++i) {
      bool any = false;
      for (int j = 0; j < np; ++j) any = any || ai(i, j) != 0.0;
      if (any) freed.push_back(i);
    }
    const auto nf = static_cast<std::int64_t>(freed.size());
    zl::testing_spd::Dense block(nf);
    for (std::int64_t a = 0; a < nf; ++a)
      for (std::int64_t b = 0; b < nf; ++b) block(a, b) = ai(freed[a], freed[b]);
    const zl::testing_spd::Dense inv = zl::testing_spd::dense_inverse(block);

    // V = J C J' of the twelve components, then the phenotypic ones
    std::vector<std::vector<double>> v(18, std::vector<double>(18, 0.0));
    for (int a = 0; a < 12; ++a)
      for (int b = 0; b < 12; ++b)
        for (std::int64_t x = 0; x < nf; ++x)
          for (std::int64_t y = 0; y < nf; ++y)
            v[a][b] += jac[a][freed[x]] * inv(x, y) * jac[b][freed[y]];
    for (int k = 0; k < 6; ++k) v[12 + k][12 + k] = v[k][k] + v[6 + k][6 + k] + 2.0 * v[k][6 + k];

    // the summary: every component with variance has its error, to the six
    // digits printed; the held ones (estimate and variance 0) have no line
    const auto errors = component_errors(zl::testing_files::slurp(w / "BestSoFar.out"));
    for (int k = 0; k < 18; ++k) {
      const double want = std::sqrt(std::max(v[k][k], 0.0));
      if (v[k][k] < 1e-20) {
        EXPECT_EQ(errors.count(k + 1), 0u) << "component " << k + 1;
        continue;
      }
      ASSERT_EQ(errors.count(k + 1), 1u) << "component " << k + 1;
      EXPECT_NEAR(errors.at(k + 1), want, 6e-6 * want) << "component " << k + 1;
    }
  }
}

}  // namespace

/*
 * Prints three fixed texts through io::screen: the program's size limits, the run options with the
 * numbers they take, and a recipe. The functions take no arguments, share no state and can be
 * called in any order. Two of them walk a constant table and lay each row out in columns with
 * fmt::Line, so a new limit or option is a new row and needs no new code. Each finishes by calling
 * zelmordone(), once its last line has been handed to the screen.
 */
#include "run/runoptions.h"

#include <utility>

#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"

namespace zl {

// The limits are literals written into this table, not values taken from the constants or array
// sizes they describe. A limit changed elsewhere therefore has to be changed here by hand, or the
// listing will go on showing the old number.
void print_param_limits() {
  // Records of one animal: the recoding stops at 100,000 (the field of
  // the pattern of its records per trait); below that the memory of its
  // residual matrices is the limit (the manual's rule, section 2).
  static const std::pair<const char*, long long> limits[] = {
      {"Maximum number of traits", 42},
      {"Maximum number of covariables", 19},
      {"Maximum number of fixed effects", 29},
      {"Maximum number of random effects", 7},
      {"Maximum number of extra effects", 9},
      {"Maximum number of RR control variables", 4},
      {"Maximum number of columns in data file", 49},
      {"Maximum number of observations/animal", 99999},
      {"Maximum number of combinations of records/animal", 999},
      {"Maximum number of values of control variables", 9999},
      {"Maximum number of animals", 550000},
      {"Maximum number of equations in MMM", 4933555},
      {"Maximum number of non-zero elements in MMM", 789999999},
      {"Maximum number of equations for iterative solution", 986711000},
      {"Maximum number of animals for iterative solution", 110000000},
      {"Maximum number of additonal covariance components", 40},
      {"Maximum number of additonal genetic parameters", 120},
      {"Maximum number of \"pseudofix\" effect levels", 399},
      {"Maximum number of add. fixed effect dependencies", 499},
      {"Maximum number of rows in dense matrix inversion", 10000},
  };
  // The title is 66 characters wide, the same as the row of stars that closes the listing. If its
  // text changes length, adjust the stars so that the frame stays even.
  io::screen("*********  Hard-coded program limits for \"ZELMOR\"     ************");
  // Rows come out in table order; nothing sorts them. The value is held as long long, so a limit
  // beyond the 4-byte integers can be added without changing the type.
  for (const auto& [label, value] : limits) {
    fmt::Line l;
    l << " " << label;
    // The equals sign stands in column 54 and the number fills the 12 columns after it, so a row
    // ends at column 66, flush with the frame. The longest label has 50 characters and ends in
    // column 51 after the leading blank; a label more than two characters longer would run into
    // the sign. The largest value now has 9 digits.
    l.tab(54) << "=" << fmt::I(value, 12);
    io::screen(l.str());
  }
  io::screen(" ");
  io::screen(fmt::free("All other limits on variables are set dynamically & essentially"));
  io::screen(fmt::free("only limited by the amount of memory available"));
  io::screen(std::string(66, '*'));
  zelmordone();
}

// Prints one line per option with its name and description, then the lines for its numbers if it
// has any. The row type and the table are local to this function, so other code can get at them
// only through the printed text. A change to the column layout therefore affects whatever reads
// that output.
void print_runopts() {
  // Every option the interpreter accepts has a line: the test of the
  // listing compares it with the option table, so that neither can gain
  // an option the other lacks.
  // A third text, on lines of their own under the description, gives the
  // numbers an option takes after its name and their ranges: any other
  // value stops the run naming the option.
  struct Listed {
    // Names with a single dash are stored with a leading blank, as in " -c", so that their dash
    // prints under the second dash of the long names. Strip that blank before comparing a name
    // with what a user types.
    const char* opt;
    // Must not be null, because the print loop looks at its first character. An empty text is
    // allowed and gives a line with the name alone.
    const char* desc;
    // The default lets a row for an option without numbers stop after its description. A newline
    // inside the text starts a further output line, as in the row for --metis.
    const char* values = nullptr;
  };
  // The ranges quoted in the third column are plain text. The error messages of the field readers
  // build theirs from the range objects they check against, so a changed range shows up there by
  // itself but has to be edited here.
  static const Listed list[] = {
      {"--aireml", "Use AI-REML algorithm", "N,C: N iterates (at least 1), C change in log L (0 to 1)"},
      {"--amd", "Use approximate minimum degree for re-ordering", "pre1 or pre2 after the name: AMD with pre-ordering (--amdpre2)"},
      {"--ampair", "Solve MME iteratively, correlated random effects paired"},
      {"--bad", "I think I have bad starting values"},
      {"--batch", "Switch off programmed \"pause\"s "},
      {"--best", "Write out results for currently best point"},
      {"--blup", "Solve mixed model equations using direct inversion"},
      {" -c", "Continuation run"},
      {"--chooz", "Specify max. size of coefficient matrix interactively"},
      {"--cycle", "Repeat cycles of (PX-)EM & AI-REML (--cycle5: 5 cycles)", "N: cycles (at least 1; 222 without N)"},
      {" -d", "Detailed screen output with timings"},
      {"--dare", "Be a dare-devil & use an unstable feature"},
      {"--dpproc", "Have pre-processed data file"},
      {"--dense", "Treat MME as dense"},
      {"--donly", "Solve MME iteratively, diagonals only for random effects"},
      {"--emai", "Use some iterates of EM, then AI-REML algorithm", "N,M,C: EM rounds, AI-REML iterates (each at least 1), C (0 to 1)"},
      {"--emalg", "Use EM algorithm", "N,C: N rounds (at least 1), C change in log L (0 to 1)"},
      {"--factdp", "Factorise the densest last rows of MME as one dense block", "P: rows at least P % full (above 0, at most 100; 90 without P)"},
      {"--force", "Enforce derivative-free search step"},
      {"--forchol", "Force Cholesky"},
      {"--good", "I think I have good starting values"},
      {"--help", "Produce this list"},
      {"--itsum", "Iterative summation of expanded part matrices", "P: variances raised by P % (0 to 100)"},
      {"--inveig", "Full-stored matrix inversion & eigen-decomposition", "E: smallest eigenvalue (above 0; 1e-6 without E)"},
      {"--invlap", "Full-stored matrix inversion using LAPACK"},
      {"--invrev", "Full-stored matrix inversion; reverse order"},
      {"--invspa", "Sparse matrix inversion"},
      {"--invert", "Full-stored matrix inversion; pivot on largest diag."},
      {"--like1", "Single likelihood evaluation only"},
      {"--limit", "List hard-coded program limitations"},
      {"--lemon", "Make desert"},
      {"--logdia", "Always take logs of diagonals of Cholesky factors"},
      {"--maxgen", "Set size of arrays for Tier's inbreeding algorithm", "N: generations (at least 1; above 30 taken as 30)"},
      {"--metis", "Use METIS for re-ordering", "S,F,M,R: separators (at least 1), dense factor (at least 0),\nmatching type, refinement type (1 or 2); or all"},
      {"--mmeout", "Write out complete MME & solve iteratively"},
      {"--mmd", "Use multiple minimum degree for re-ordering"},
      {"--mmmpdst", "Stop whenever the MME are not positive definite"},
      {"--modaim", "Choose method to modify AI matrix", "M: modification 0 to 4; 2,F: factor F (above 0, at most 1000)"},
      {"--meuw", "Use Meuwissen algorithm to set up NRM inverse"},
      {"--nocent", "Do not center (subtract means) dependent variables"},
      {"--nologd", "Never take logs of diagonals of Cholesky factors"},
      {"--nolsq", "Skip LSQ analysis for fixed effects"},
      {"--nommmpd", "Stop only if MME at the start are not positive definite"},
      {"--nonly", "Use only the first n records", "N: records (at least 1)"},
      {"--nooptai", "Same as --strictai"},
      {"--noprune", "Switch off pruning"},
      {"--norecon", "Do not rebuild parameters from \"BestPoint\" after EM"},
      {"--noreord", "Do not allow reordering of MMM during iterations"},
      {"--norgmod", "Do not modify genetic correlation matrix at start"},
      {"--nostrict", "AI-REML may take steps that lower log L"},
      {"--old", "Use column instead of supernodal Cholesky factorisation"},
      {"--optimai", "Same as --strictai"},
      {"--pool", "Pool estimates from part analysis using PL approach"},
      {"--powell", "Use Powell's derivative-free algorithm", "N,S: N iterates (at least 1), step scale S (above 0, at most 10)"},
      {"--pownew", "Obsolete: no search of its own (do not use)"},
      {"--ppproc", "Have pre-processed pedigree file"},
      {"--pxem", "Use PX-EM algorithm", "N,C: N rounds (at least 1), C change in log L (0 to 1)"},
      {"--pxai", "Use some iterates of PX-EM, then AI-REML algorithm", "N,M,C: PX-EM rounds, AI-REML iterates (each at least 1), C (0 to 1)"},
      {"--quaas", "Use \"Quaas\" algorithm to set up NRM inverse"},
      {"--quapp", "Quadratic approximation of profile likelihood"},
      {"--readai", "Take AI matrix for s.e. from \"AvInfoCovs\" (--best)"},
      {"--reconst", "Rebuild parameters from \"BestPoint\" after each EM round"},
      {"--recoded", "Accepted for old scripts; no effect"},
      {"--redped", "Reduce pedigree to animals linked to data (sire model)"},
      {"--reorder", "Allow re-ordering of MM during iterations"},
      {"--s1step", "Single-step solution, genotyped animals in dense block", "N: criterion 10^-N (N from 1 to 300), also after a or b"},
      {"--sample", "Sample estimates of covariances", "N: samples (at least 2; 10000 without N)"},
      {"--self", "Switch off pedigree checks on sire == dam"},
      {"--setup", "Carry out set-up steps only"},
      {"--sile", "Silent end: no line with the time used"},
      {"--simul", "Simulate data", "N: replicates (at least 1)"},
      {"--snap", "Invoke SNP Snappy for GWAS type analysis"},
      {"--snpout", "Write equation numbers to \"eqnos.dat\""},
      {"--simplex", "Use simplex algorithm", "N,C,S: N iterates (at least 1), C (0 to 1), step S (above 0, at most 1)"},
      {"--solve", "Solve MME directly (dense), no estimation"},
      {"--solvit", "Solve mixed model equations iteratively", "N: criterion 10^-N (N from 1 to 300)"},
      {"--solvitGS", "Solve mixed model equations iteratively by Gauss-Seidel", "N: criterion 10^-N (N from 1 to 300)"},
      {"--strictai", "AI-REML takes only steps that raise log L (default)"},
      {"--subset", "Write out parameter files for subsets of traits", "N: traits of a subset (1 to 42; 2 without N)"},
      {"--super", "Relationship-weighted average information"},
      {"--sweet", "Solve MME iteratively, random effects in pairs (--sweet1)", "N: pairs (1 to 9)"},
      {" -t", "Terse screen output"},
      {"--times", "Write out additional time information"},
      {" -v", "Verbose screen output (-v2: more verbose)"},
      {"--valid", "Carry out \"validation\" run"},
      {"--wide", "Wider lines in results files (--wider: wider still)"},
      {" -xj", "Developer output files"},
      {"--zero", "Choose operational zero", "N: zero 10^-N (N from 1 to 300)"},
  };
  io::screen(" ");
  io::screen(std::string(19, '*') + "  Run time options recognised by ZELMOR  " + std::string(19, '*'));
  io::screen(" ");
  for (const Listed& e : list) {
    fmt::Line l;
    l << " " << e.opt;
    // The tab is set only when a description follows, so a name without one gets no padding.
    if (*e.desc) l.tab(20) << e.desc;
    io::screen(l.str());
    // the values' lines, each from column 20
    for (std::string_view v = e.values ? e.values : ""; !v.empty();) {
      // When no newline is left, find returns npos and the minimum turns it into the length, so
      // the last piece is the whole rest. For "ab\ncd" the first pass gives nl = 2 and prints
      // "ab"; the second gives nl = 2 again, now the end of "cd".
      const std::size_t nl = std::min(v.find('\n'), v.size());
      // The 19 blanks match the tab to column 20 used for the description; change the two
      // together.
      io::screen(std::string(19, ' ') + std::string(v.substr(0, nl)));
      // Drops the piece and its newline. The last piece has no newline to drop, and removing more
      // than the view holds is undefined, hence the minimum: with "cd" left it removes 2
      // characters, not 3. The view is then empty, which ends the loop.
      v.remove_prefix(std::min(nl + 1, v.size()));
    }
  }
  io::screen(" ");
  // The ceiling quoted for counts is the largest 4-byte int, to which the int form of count_field
  // narrows any wider range. Options with a tighter range state it in their own row.
  io::screen(" Numbers follow the name, with a comma between two (--aireml50,1e-6); a count");
  io::screen(" goes up to 2147483647.  A number out of its range stops the run.");
  io::screen(std::string(72, '*'));
  io::screen(" ");
  zelmordone();
}

// Prints a recipe in the same kind of frame as the listings, with the ingredients one to a line
// and the method in steps of two lines.
void print_lemon() {
  io::screen(" ");
  // 26 stars, a 19-character title and 26 stars make 71, the length of the closing row.
  io::screen(std::string(26, '*') + "  LEMON DELICIOUS  " + std::string(26, '*'));
  io::screen("");
  for (const char* ing : {"2 eggs, separated", "185mls (3/4 cup) fresh lemon juice ", "60 mls (1/4 cup) water ",
                          "110g (1/2 cup) caster sugar ", "50g (1/2 cup) skim milk powder ",
                          "2 Tbs self-raising flour (NB: 1 Tbsp = 20 ml)", "2 tsp icing sugar"})
    io::screen(std::string(10, ' ') + ing);
  // Each step is one sentence cut into two screen lines. Both halves must be given: a row with a
  // single string would compile, but leave a null pointer to be passed to fmt::free.
  static const char* method[][2] = {
      {"Preheat the oven to 180 C and lightly grease four small", "ovenproof dishes."},
      {"Whisk the egg yolks with the lemon juice, water, half the", "sugar, the milk powder and the flour until smooth."},
      {"Whisk the egg whites to soft peaks, add the rest of the sugar", "and fold them gently into the yolk mixture."},
      {"Divide the mixture among the dishes and stand them in a", "baking dish with hot water half-way up their sides."},
      {"Bake for about 25 minutes until risen and golden; dust with", "icing sugar and serve at once."},
  };
  for (const auto& p : method) {
    io::screen(" ");
    io::screen(fmt::free(p[0]));
    io::screen(fmt::free(p[1]));
  }
  io::screen(std::string(71, '*'));
  io::screen(" ");
  zelmordone();
}

}  // namespace zl

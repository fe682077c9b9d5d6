#include "run/runoptions.h"

#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"

namespace zl {

void print_param_limits() {
  static const std::pair<const char*, long long> limits[] = {
      {"Maximum number of traits", 42},
      {"Maximum number of covariables", 19},
      {"Maximum number of fixed effects", 29},
      {"Maximum number of random effects", 7},
      {"Maximum number of extra effects", 9},
      {"Maximum number of RR control variables", 4},
      {"Maximum number of columns in data file", 49},
      {"Maximum number of observations/animal", 499},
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
  io::screen("*********  Hard-coded program limits for \"ZELMOR\"     ************");
  for (const auto& [label, value] : limits) {
    fmt::Line l;
    l << " " << label;
    l.tab(54) << "=" << fmt::I(value, 12);
    io::screen(l.str());
  }
  io::screen(" ");
  io::screen(fmt::free("All other limits on variables are set dynamically & essentially"));
  io::screen(fmt::free("only limited by the amount of memory available"));
  io::screen(std::string(66, '*'));
  zelmordone();
}

void print_runopts() {
  // Every option the interpreter accepts has a line: the test of the
  // listing compares it with the option table, so that neither can gain
  // an option the other lacks.
  static const std::pair<const char*, const char*> list[] = {
      {"--aireml", "Use AI-REML algorithm"},
      {"--amd", "Use approximate minimum degree for re-ordering"},
      {"--ampair", "Solve MME iteratively, correlated random effects paired"},
      {"--bad", "I think I have bad starting values"},
      {"--batch", "Switch off programmed \"pause\"s "},
      {"--best", "Write out results for currently best point"},
      {"--blup", "Solve mixed model equations using direct inversion"},
      {" -c", "Continuation run"},
      {"--chooz", "Specify max. size of coefficient matrix interactively"},
      {"--cycle", "Repeat cycles of (PX-)EM & AI-REML (--cycle5: 5 cycles)"},
      {" -d", "Detailed screen output with timings"},
      {"--dare", "Be a dare-devil & use an unstable feature"},
      {"--dpproc", "Have pre-processed data file"},
      {"--dense", "Treat MME as dense"},
      {"--donly", "Solve MME iteratively, diagonals only for random effects"},
      {"--emai", "Use some iterates of EM, then AI-REML algorithm"},
      {"--emalg", "Use EM algorithm"},
      {"--factdp", "Factorise the densest last rows of MME as one dense block"},
      {"--force", "Enforce derivative-free search step"},
      {"--forchol", "Force Cholesky"},
      {"--good", "I think I have good starting values"},
      {"--help", "Produce this list"},
      {"--itsum", "Iterative summation of expanded part matrices"},
      {"--inveig", "Full-stored matrix inversion & eigen-decomposition"},
      {"--invlap", "Full-stored matrix inversion using LAPACK"},
      {"--invrev", "Full-stored matrix inversion; reverse order"},
      {"--invspa", "Sparse matrix inversion"},
      {"--invert", "Full-stored matrix inversion; pivot on largest diag."},
      {"--like1", "Single likelihood evaluation only"},
      {"--limit", "List hard-coded program limitations"},
      {"--lemon", "Make desert"},
      {"--logdia", "Always take logs of diagonals of Cholesky factors"},
      {"--maxgen", "Set size of arrays for Tier's inbreeding algorithm"},
      {"--metis", "Use METIS for re-ordering"},
      {"--mmeout", "Write out complete MME & solve iteratively"},
      {"--mmd", "Use multiple minimum degree for re-ordering"},
      {"--mmmpdst", "Stop whenever the MME are not positive definite"},
      {"--modaim", "Choose method to modify AI matrix"},
      {"--meuw", "Use Meuwissen algorithm to set up NRM inverse"},
      {"--nocent", "Do not center (subtract means) dependent variables"},
      {"--nologd", "Never take logs of diagonals of Cholesky factors"},
      {"--nolsq", "Skip LSQ analysis for fixed effects"},
      {"--nommmpd", "Stop only if MME at the start are not positive definite"},
      {"--nonly", "Use only the first n records"},
      {"--nooptai", "Same as --strictai"},
      {"--noprune", "Switch off pruning"},
      {"--norecon", "Do not rebuild parameters from \"BestPoint\" after EM"},
      {"--noreord", "Do not allow reordering of MMM during iterations"},
      {"--norgmod", "Do not modify genetic correlation matrix at start"},
      {"--nostrict", "AI-REML may take steps that lower log L"},
      {"--old", "Use column instead of supernodal Cholesky factorisation"},
      {"--optimai", "Same as --strictai"},
      {"--pool", "Pool estimates from part analysis using PL approach"},
      {"--powell", "Use Powell's derivative-free algorithm"},
      {"--pownew", "Obsolete: no search of its own (do not use)"},
      {"--ppproc", "Have pre-processed pedigree file"},
      {"--pxem", "Use PX-EM algorithm"},
      {"--pxai", "Use some iterates of PX-EM, then AI-REML algorithm"},
      {"--quaas", "Use \"Quaas\" algorithm to set up NRM inverse"},
      {"--quapp", "Quadratic approximation of profile likelihood"},
      {"--readai", "Take AI matrix for s.e. from \"AvInfoCovs\" (--best)"},
      {"--reconst", "Rebuild parameters from \"BestPoint\" after each EM round"},
      {"--recoded", "Accepted for old scripts; no effect"},
      {"--redped", "Reduce pedigree to animals linked to data (sire model)"},
      {"--reorder", "Allow re-ordering of MM during iterations"},
      {"--s1step", "Single-step solution, genotyped animals in dense block"},
      {"--sample", "Sample estimates of covariances"},
      {"--self", "Switch off pedigree checks on sire == dam"},
      {"--setup", "Carry out set-up steps only"},
      {"--sile", "Silent end: no line with the time used"},
      {"--simul", "Simulate data"},
      {"--snap", "Invoke SNP Snappy for GWAS type analysis"},
      {"--snpout", "Write equation numbers to \"eqnos.dat\""},
      {"--simplex", "Use simplex algorithm"},
      {"--solve", "Solve MME directly (dense), no estimation"},
      {"--solvit", "Solve mixed model equations iteratively"},
      {"--solvitGS", "Solve mixed model equations iteratively by Gauss-Seidel"},
      {"--strictai", "AI-REML takes only steps that raise log L (default)"},
      {"--subset", "Write out parameter files for subsets of traits"},
      {"--super", "Relationship-weighted average information"},
      {"--sweet", "Solve MME iteratively, random effects in pairs (--sweet1)"},
      {" -t", "Terse screen output"},
      {"--times", "Write out additional time information"},
      {" -v", "Verbose screen output (-v2: more verbose)"},
      {"--valid", "Carry out \"validation\" run"},
      {"--wide", "Wider lines in results files (--wider: wider still)"},
      {" -xj", "Developer output files"},
      {"--zero", "Choose operational zero"},
  };
  io::screen(" ");
  io::screen(std::string(19, '*') + "  Run time options recognised by ZELMOR  " + std::string(19, '*'));
  io::screen(" ");
  for (const auto& [opt, desc] : list) {
    fmt::Line l;
    l << " " << opt;
    if (*desc) l.tab(20) << desc;
    io::screen(l.str());
  }
  io::screen(std::string(72, '*'));
  io::screen(" ");
  zelmordone();
}

void print_lemon() {
  io::screen(" ");
  io::screen(std::string(26, '*') + "  LEMON DELICIOUS  " + std::string(26, '*'));
  io::screen("");
  for (const char* ing : {"2 eggs, separated", "185mls (3/4 cup) fresh lemon juice ", "60 mls (1/4 cup) water ",
                          "110g (1/2 cup) caster sugar ", "50g (1/2 cup) skim milk powder ",
                          "2 Tbs self-raising flour (NB: 1 Tbsp = 20 ml)", "2 tsp icing sugar"})
    io::screen(std::string(10, ' ') + ing);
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

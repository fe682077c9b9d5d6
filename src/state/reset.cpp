/*
 * Returns the program's shared run state to its start values within a live process, so that what
 * one run set does not carry over into the next. The state sits in global records, one per header.
 * Files are closed first, then each record listed here is overwritten by a freshly constructed
 * one, whose member initialisers supply the values. A global record that has no assignment here
 * keeps what the last run left in it.
 */
#include "state/reset.h"

#include "state/aireml_terms.h"
#include "state/combinations.h"
#include "state/covmeans.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/denseadjac.h"
#include "state/densemme.h"
#include "state/derivs.h"
#include "state/eigendec.h"
#include "state/errorlines.h"
#include "state/estimates_record.h"
#include "state/filenames.h"
#include "state/fixparameters.h"
#include "state/geneticgroups.h"
#include "state/geninverse_record.h"
#include "state/globe.h"
#include "state/hash_tables.h"
#include "state/inversion_record.h"
#include "state/itsum.h"
#include "state/legpolynomials.h"
#include "state/levels.h"
#include "state/aireml_terms.h"
#include "state/likelihoods.h"
#include "state/linesearch_record.h"
#include "state/linked_list.h"
#include "state/maximise.h"
#include "state/means.h"
#include "state/mmequations.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/nrminverse_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/parameters.h"
#include "state/pedigreelist.h"
#include "state/phimat.h"
#include "state/penalties.h"
#include "state/plpool.h"
#include "state/px_lnklst.h"
#include "state/pxempc.h"
#include "state/randasfix.h"
#include "state/randomvars_record.h"
#include "state/relatedrows_record.h"
#include "state/residualvars_record.h"
#include "state/runargs.h"
#include "state/runresults.h"
#include "state/semiparam.h"
#include "state/simulation_record.h"
#include "state/singlestep_record.h"
#include "state/snp_analyses.h"
#include "state/solutions.h"
#include "state/socialeffects.h"
#include "state/splines_record.h"
#include "state/solveits.h"
#include "state/sparse.h"
#include "state/times.h"
#include "state/usrdefcovs.h"
#include "state/usrfuncs_record.h"
#include "state/wcwnw.h"
#include "state/weightedanal.h"

#include "io/textin.h"
#include "io/units.h"

namespace zl {

void reset_state() {
  // Both closes come before the first assignment, so they still see the records as the run left
  // them.
  io::close_all_units();
  close_all_inputs();
  aireml_terms = AiremlTerms{};
  covmeans = CovMeans{};
  datafile = DataFile{};
  datavecs = DataVecs{};
  ddvecs = DdVecs{};
  denseadjac = DenseAdjac{};
  densemme = DenseMme{};
  derivs = Derivs{};
  eigendec = EigenDec{};
  errorlines = ErrorLines{};
  estimates = Estimates{};
  filenames = FileNames{};
  fixparameters = FixParameters{};
  combinations = Combinations{};
  geneticgroups = GeneticGroups{};
  geninverse = GenInverse{};
  globe = Globe{};
  hash_tables = HashTables{};
  inversion = Inversion{};
  itsum = ItSum{};
  legpolynomials = LegPolynomials{};
  levels = Levels{};
  aireml_terms = AiremlTerms{};
  likelihoods = Likelihoods{};
  linesearch = LineSearch{};
  linked_list = LinkedList{};
  maximise = Maximise{};
  means = Means{};
  mmequations = MmEquations{};
  model = Model{};
  mudmap = MudMap{};
  nrminverse = NrmInverse{};
  numbers = Numbers{};
  // The start values are not all false: verbose returns to false, but strict_ai, aireml and pxem
  // return to true. Clearing the memory to zero would therefore not do the same.
  options = Options{};
  orders = Orders{};
  parameters = Parameters{};
  // With sumbegun false again, the next run writes "SumPedigree.out" anew, with its header,
  // instead of adding to it.
  pedigreelist = PedigreeList{};
  penalties = Penalties{};
  // This empties phiv and llphiv, so a reference obtained earlier from phi(l, j, s) must not be
  // used afterwards.
  phimat = PhiMat{};
  plpool = PlPool{};
  px_lnklst = PxLnkLst{};
  pxempc = PxemPc{};
  // ggrand returns to -1 (no effect), not 0, and the function objects held in fixedrows are
  // destroyed with whatever they captured.
  randasfix = RandAsFix{};
  randomvars = RandomVars{};
  relatedrows = RelatedRows{};
  residualvars = ResidualVars{};
  runargs = RunArgs{};
  runresults = RunResults{};
  semiparam = SemiParam{};
  simulation = Simulation{};
  singlestep = SingleStep{};
  snp_analyses = SnpAnalyses{};
  solutions = Solutions{};
  socialeffects = SocialEffects{};
  solveits = SolveIts{};
  splines = Splines{};
  sparse = Sparse{};
  times = Times{};
  usrdefcovs = UsrDefCovs{};
  usrfuncs = UsrFuncs{};
  weightedanal = WeightedAnal{};
  wcwnw = WcwNw{};
}

}  // namespace zl

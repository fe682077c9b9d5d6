// File names: input names set at run time and the default names of all
// other files.  Each holds at most 30 characters.
#pragma once

#include <string>

namespace zl {

constexpr std::size_t kFileNameLen = 30;

struct FileNames {
  std::string parfile = "zelmor.par";
  std::string errlogfile = "ZELMOR.log";
  std::string runopfile = "RunOptions";
  std::string curoptfile = "CurrentOptions";
  std::string datfile;
  std::string pedfile;        // the pedigree file read (the reduced file once the reduction wrote one)
  std::string pedfile_given;  // the user's pedigree file once the reduced file is read in its place
  std::string invinfile;
  std::string repeatcounts = "RepeatedRecordCounts";

  // ---- names from the parameter file reader --------------------------------
  std::string stvalfile;                       // starting-values file named on a STA line
  std::string me_varfile = "MEVariances";      // classes of measurement-error variances
  std::string ptunefile = "PenTuneFactors";    // tuning factors of penalised REML

  // ---- pedigree files --------------------------------------------------------
  std::string sumpedfile = "SumPedigree.out";
  std::string newpedfile = "ReducedPedFile.dat";
  std::string nrmfile = "nrminverse.bin";
  std::string prupedfile = "PrunedPedFile0.dat";
  std::string inbrdfile = "inbreed.bin";

  // ---- recoded data and set-up summaries ----------------------------------------
  std::string recdatfil1 = "recoded1.bin";
  std::string recdatfil2 = "recoded2.bin";
  std::string recdatfil3 = "recoded3.bin";
  std::string recdatfil4 = "recoded4.bin";
  std::string recdatfil5 = "recoded5.bin";     // coded records of a simulation run
  std::string summodfile = "SumModel.out";




  // ---- parameter vector and best point ---------------------------------------
  std::string bestfile = "BestPoint";
  std::string ptargetfile = "PenTargetMatrix";
  std::string penestfile = "PenEstimates.dat";
  std::string pencanfile = "PenCanEigvalues.dat";
  std::string penbestfile = "PenBestPoints.dat";
  std::string validfile = "ValidateLogLike.dat";
  std::string loglikefile = "LogLikeOnly";
  std::string partbestfile = "PoolBestPoint";
  std::string covlstfile = "ListofCovs";


  // ---- iterations and results ------------------------------------------------
  std::string iterfile = "Iterates";
  std::string dirfile = "directions";
  std::string aiparsfile = "AvInfoParms";
  std::string aicovsfile = "AvInfoCovs";
  std::string estfile = "SumEstimates.out";
  std::string best2file = "BestSoFar.out";
  std::string quapproxfile = "LogL4Quapprox.dat";
  std::string fixsolfile = "FixSolutions.out";
  std::string residsfile = "Residuals.dat";
  std::string rrvarsfile = "RanRegVariances.dat";
  std::string rrratiosfile = "RanRegVarRatios.dat";
  std::string rrcorrelfile = "RanRegCorrels.dat";

  // ---- part analyses and their combination -------------------------------------
  std::string subsetfile = "SubSetsList";      // list of part-results files (appended to by part analyses)
  std::string pdmatrixfile = "PDMatrix.dat";   // matrices combined by iterative summation
  std::string pdbestfile = "PDBestPoint";      // ... the same in the layout of a best point file
  std::string partestfile = "PoolEstimates.out";  // report of a pooling run
  std::string part_sinfile;                    // single input file of pooling (POOL block SINGLE)

  // ---- structure, ordering and symbolic factor --------------------------------
  std::string adjacfile = "adjacency.bin";
  std::string ordersfile = "eqnsorder.bin";
  std::string symfacfile = "symbfact.bin";
  std::string opcntfile = "OperationCounts";
  std::string mzhzfile = "MaxNonZeros";
  // ---- simulation and sampling -----------------------------------------------
  std::string rnseedfile = "RandomSeeds";
  std::string sumsampfile = "SumSampleAI.out";
};

inline FileNames filenames;

// user_pedfile: the pedigree file the parameter file names.  The pedigree
// reduction reads its own file in its place; what the user reads (headers
// of the results files, messages) names the user's file.
inline const std::string& user_pedfile() {
  return filenames.pedfile_given.empty() ? filenames.pedfile : filenames.pedfile_given;
}

}  // namespace zl

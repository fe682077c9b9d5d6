// Text output units, and the table of unit numbers of every text file.
//
// Files are written on fixed unit numbers, and some services depend on
// whether a unit is open (the log may be held open by a stage across
// several reports).  A unit is a buffered text file; the screen unit is
// always open.  Input units are opened and read through io/textin.h.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zl::io {

// ---- the unit table ----------------------------------------------------------
// Every file of a run that is read or written line by line has its unit
// here, and only here; the name it is opened under comes from the
// filenames record (default in quotes).  Output and input units are two
// separate tables, so a number may appear in both.

// Output units.
constexpr int kBasisOut = 1;        // basis files of random regressions, "<control>_<basis><order>.baf"

constexpr int kOpCounts = 1;        // opcntfile, "OperationCounts" (appended to)
constexpr int kScreen = 6;          // standard output, always open
constexpr int kSumPedigree = 9;     // sumpedfile, "SumPedigree.out"
constexpr int kPenTarget = 9;       // ptargetfile, "PenTargetMatrix"
constexpr int kCovList = 10;        // covlstfile, "ListofCovs"
constexpr int kAiFiles = 1;         // aiparsfile, aicovsfile "AvInfoParms", "AvInfoCovs"; dirfile "directions"
constexpr int kSumEstimates = 3;    // estfile, "SumEstimates.out" (best2file, "BestSoFar.out")
constexpr int kSumModel = 3;        // summodfile, "SumModel.out"
constexpr int kModelTex = 4;        // developer table of the model (-xj), "model.tex"
constexpr int kRrVars = 1;          // rrvarsfile, "RanRegVariances.dat"
constexpr int kRrRatios = 2;        // rrratiosfile, "RanRegVarRatios.dat"
constexpr int kRrCorrels = 4;       // rrcorrelfile, "RanRegCorrels.dat"
constexpr int kBestPoint = 11;      // bestfile, "BestPoint" (and its numbered and other variants)
constexpr int kPrunedPed = 17;      // prupedfile, "PrunedPedFile<k>.dat"
constexpr int kQuapprox = 19;       // quapproxfile, "LogL4Quapprox.dat"
constexpr int kValidLogL = 16;     // validfile, "ValidateLogLike.dat" (appended to)
constexpr int kIterates = 22;       // iterfile, "Iterates"
constexpr int kPenFiles = 23;      // "PenEstimates.dat", "PenCanEigvalues.dat", "PenBestPoints.dat", "<bestfile>.tau=<factor>"
constexpr int kDevFiles = 37;       // developer files (-xj): "logL.dat", "Estimates", "AIiterates", "EMrounds"
constexpr int kFixSolns = 23;       // fixsolfile, "FixSolutions.out"
constexpr int kCurveOut = 29;       // "Curve_<covariable>[_<trait>].dat", one covariable at a time
constexpr int kRnSoln = 25;         // "RnSoln_<effect>.dat", one random effect at a time
constexpr int kRnSolnTr = 26;       // "RnSoln_<effect>-tr.dat", trait scale of a reduced-rank fit;
                                    // the second effect of a --sweet pair
constexpr int kRnSolnPair = 27;     // "RnSoln_<c>+<effect>.dat", a factor-analytic pair
constexpr int kResiduals = 28;      // residsfile, "Residuals.dat"
constexpr int kReducedPed = 31;     // newpedfile, "ReducedPedFile.dat"
constexpr int kInverseOut = 33;     // invinfile + ".inv" / ".new", matrix inversion run
constexpr int kCurrentOpts = 61;    // curoptfile, "CurrentOptions"
constexpr int kPartResults = 12;    // part-results file "EstimSubSet<codes>.dat" of a part analysis
constexpr int kSubSetsList = 13;    // subsetfile, "SubSetsList" (appended to)
constexpr int kPdMatrix = 9;        // pdmatrixfile, "PDMatrix.dat" (iterative summation)
constexpr int kPdBest = 10;         // pdbestfile, "PDBestPoint" (iterative summation)
constexpr int kItsumTex = 29;       // developer table of iterative summation (-xj), "itsum.tex"
constexpr int kPoolEstimates = 3;   // partestfile, "PoolEstimates.out" (pooling)
constexpr int kPoolBestCopy = 4;    // copies of "PoolBestPoint": "_unpen", "_t<factor>" (pooling)
constexpr int kSubsetPar = 39;      // subset parameter files "uni_", "biv_", "subset_" + ".par", one at a time
constexpr int kRunBivar = 40;       // "run_bivar.sh", the script of the two-trait subset files
constexpr int kRepeatCounts = 91;   // repeatcounts, "RepeatedRecordCounts"
constexpr int kLog = 99;            // errlogfile, "ZELMOR.log"
constexpr int kSeedsOut = 2;        // rnseedfile, "RandomSeeds" (seeds of the next run)
constexpr int kSimData = 2;         // "SimData<replicate>.dat", one replicate at a time
constexpr int kSumSample = 3;       // sumsampfile, "SumSampleAI.out"
constexpr int kCovSamples = 7;      // "CovSamples_ALL.dat" or "CovSamples_<matrix>.dat"
constexpr int kNewPar = 2;          // "zlmnew.par", parameter file with the factor of --quapp
constexpr int kMaxNonZerosOut = 81; // mzhzfile, "MaxNonZeros" (iterative solution runs)
constexpr int kMmeFiles = 11;       // "MMECoeffMatrix.dat", "MMEEqNos+Solns.dat" (--mmeout)
constexpr int kMmeDumpData = 701;   // "MMEDump701.dat": data part of the iterative solver's equations
constexpr int kMmeDumpFull = 702;   // "MMEDump702.dat": the complete equations
constexpr int kQtlSolutions = 14;   // "QTLSolutions.dat" (appended to, once per SNP; --snap)
constexpr int kEqnosOut = 117;      // "eqnos.dat", the equation numbering (--snpout)

// Input units.
constexpr int kDataIn = 1;          // datfile, read through DataPass
constexpr int kPedIn = 2;           // pedfile
constexpr int kGinIn = 3;           // general inverse and its codes file
constexpr int kMeClassIn = 4;       // me_varfile, "MEVariances"
constexpr int kPenTargetIn = 9;     // ptargetfile, "PenTargetMatrix"
constexpr int kMatrixIn = 5;        // invinfile, matrix inversion run
constexpr int kPenBestIn = 15;      // penbestfile, "PenBestPoints.dat" (validation run)
constexpr int kBestIn = 11;         // bestfile, "BestPoint"
constexpr int kBasisIn = 12;        // "USR" basis file of a random regression (phimatrix)
constexpr int kEigCovIn = 17;       // "RRCovMatrix<n><effect>.dat", "EIG" basis (phimatrix)
constexpr int kUsrFuncIn = 39;      // "<covariable>_USR<k>.baf", user basis of a covariable

constexpr int kAvInfoIn = 21;       // aiparsfile, "AvInfoParms", or aicovsfile, "AvInfoCovs" (also --sample)
constexpr int kSeedsIn = 8;         // rnseedfile, "RandomSeeds"
constexpr int kQuapproxIn = 19;     // quapproxfile, "LogL4Quapprox.dat" (--quapp)
constexpr int kParCopyIn = 18;      // parfile, copied into "zlmnew.par" by --quapp
constexpr int kSubSetsIn = 13;      // subsetfile, "SubSetsList" (combination runs)
constexpr int kPartResultsIn = 14;  // a part-results file "EstimSubSet<codes>.dat" (combination runs)
constexpr int kPoolSingleIn = 18;   // part_sinfile, the single file of part estimates (pooling)

constexpr int kMaxNonZerosIn = 81;  // mzhzfile, "MaxNonZeros" (solver-only runs)
constexpr int kQtlAllelsIn = 13;    // "QTLAllels.dat", allele counts of the SNPs (--snap)
constexpr int kGinMmm = 45;         // "<effect>.gin", read at every assembly

// Units of the recoded data files (binary, written and read through
// recode/recfiles.h).
constexpr int kRecRecords = 52;     // recdatfil1, "recoded1.bin": every subject's records
constexpr int kRecEquations = 53;   // recdatfil2, "recoded2.bin", or recdatfil3, "recoded3.bin" (rows
                                    // of the ordered system): every subject's equation list
constexpr int kRecFull = 54;        // recdatfil4, "recoded4.bin": records and equation lists of the
                                    // full-model recoding (parameter-expanded EM)

// Every write to a file unit is checked here, once: an open, write, flush,
// close or rename that fails throws WriteFailed naming the file and the
// system's reason, with the unit closed by then and its file left as below,
// so that no run can end normally after a file of it was not written whole
// (nor with a file of an earlier run left in place of one it could not
// open).  A file that cannot be opened is left as it was, in every mode.
//
// Write: the file is emptied at open and written in place; a failure
// leaves it cut.
// Append: written at its end; a failure takes off again what this opening
// had added (a file that did not exist is removed), so that the earlier
// lines stay whole for the runs that read them.
// Replace: written under a temporary name (path with ".part" appended) and
// renamed over path by close_unit, so that a file a later run reads (the
// best point) is never left half-written; a failure removes the temporary
// file and keeps the earlier file of that name; a unit still open when
// the run stops (close_all_units) is removed instead.
enum class Mode { Write, Append, Replace };

// A file unit that could not be written whole.
class WriteFailed : public std::runtime_error {
 public:
  enum class Step { Open, Write, Close, Rename };  // what failed
  enum class Left { Cut, Earlier, None };    // the file of that name now: cut, as before, none
  WriteFailed(std::string file, Mode mode, Step step, int error, Left left);
  std::string file;  // the name the caller opened
  Mode mode;
  Step step;
  int error;  // the system's error number (errno)
  Left left;
  // Lines a stage adds on the way out, saying what it had written before
  // the failure (the report shows them after the file's own lines).
  std::vector<std::string> notes;
};

// open_unit: opens (creating or emptying for Write and Replace, appending
// for Append) the file on unit u, closing what was open there.  A file
// that cannot be opened throws WriteFailed (Step::Open) with the unit
// closed and the file of that name as it was (Left::Earlier, or
// Left::None when there is none).
void open_unit(int u, const std::string& path, Mode mode);
bool unit_open(int u);
// write_line: writes s and a newline to unit u (6 = screen, flushed after
// every line, whatever stdout is).  Writing to a unit that is not open is
// a programming error and throws std::logic_error; a write that fails
// throws WriteFailed.  The screen is no file of results: a screen that
// cannot be written (closed, or a full disk under a redirection) is
// passed over.
void write_line(int u, std::string_view s);
// append_line: opens the file name on unit u for appending (closing what
// was open there), writes line and closes it again, so that a report
// survives an abnormal end.  A file that cannot be opened or written
// throws WriteFailed.
void append_line(int u, const std::string& name, std::string_view line);
// close_unit: flushes and closes unit u (renaming a Replace file to its
// own name); nothing happens when it is not open.  Throws WriteFailed
// when the flush, the close or the rename fails.
void close_unit(int u);
// close_all_units: closes every unit without a check (a run that stops,
// and between tests); Replace files still open are removed.
void close_all_units();
// finish_units: closes every unit at the normal end of a run, Write and
// Append files checked as close_unit checks them (WriteFailed); Replace
// files still open are removed, as unfinished.
void finish_units();
// Name of the file open on unit u ("" when none).
std::string unit_name(int u);

// Screen output.
void screen(std::string_view s);
void flush_screen();

}  // namespace zl::io

#include "data/checkdata.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "data/datapass.h"
#include "data/datareader.h"
#include "io/fmt.h"
#include "io/units.h"
#include "pedigree/hashtable.h"
#include "base/zlmroutines.h"
#include "state/datafile.h"
#include "state/filenames.h"
#include "state/hash_tables.h"
#include "state/model_record.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/residualvars_record.h"

namespace zl {

namespace chkdata_sorted_detail {


// Usable records per subject and trait: row r (running number of the
// subject in order of first appearance) holds nq counts.  The table grows
// with the subjects met, not with the capacity of the identity list.
struct Counts {
  int nq = 0;
  std::vector<std::int32_t> nn;       // (r - 1) * nq + (q - 1)
  std::vector<std::int64_t> previd;   // record at which subject r's last block began, 0 none

  std::int64_t subjects() const { return static_cast<std::int64_t>(previd.size()); }
  std::int32_t& at(std::int64_t r, int q) { return nn[static_cast<std::size_t>((r - 1) * nq + (q - 1))]; }
  std::int32_t at(std::int64_t r, int q) const { return nn[static_cast<std::size_t>((r - 1) * nq + (q - 1))]; }

  void add_subject() {
    try {
      nn.resize(nn.size() + static_cast<std::size_t>(nq), 0);
      previd.push_back(0);
    } catch (const std::bad_alloc&) {
      zlm_noalloc("NN-ChkData", 10, {subjects() + 1, nq});
    }
  }
};

// The two closing lines of both order messages.
void sort_lines(int n) {
  errl_set(n, "*** The data file must be sorted according to individuals & ");
  errl_set(n + 1, "*** trait number within individual! *********************** ");
}

std::string labelled(const char* label, std::int64_t v) { return std::string(label) + fmt::I(v, 10); }

[[noreturn]] void out_of_order(bool trait_order, std::int64_t id, int q, int prevq) {
  errl_set(1, fmt::free(std::string("ERROR: Data file out of order? ") +
                        (trait_order ? "Trait no. within subject" : "Non-consecutive records!")));
  errl_set(2, labelled("  ... at record no.      ", datafile.ndatrec));
  errl_set(3, labelled("  ... individual ID      ", id));
  errl_set(4, labelled("  ... trait no.          ", q));
  int n = 5;
  if (trait_order) errl_set(n++, labelled("  ... previous trait no. ", prevq));
  sort_lines(n);
  write_errlines(1, n + 1, true);
  throw Stop{1, ""};  // not reached
}

// Writes "RepeatedRecordCounts": per trait its records, the largest number
// of records of one individual and how many individuals have 1, 2, ...
void write_counts(const Counts& c) {
  // set up
  io::open_unit(io::kRepeatCounts, filenames.repeatcounts, io::Mode::Write);
  // write
  for (int q = 1; q <= numbers.nq; ++q) {
    int mx = numbers.mxobs(q);
    std::vector<std::int64_t> hist(static_cast<std::size_t>(mx) + 1, 0);
    std::int64_t nrecs = 0, nsubj = 0;
    for (std::int64_t r = 1; r <= c.subjects(); ++r) {
      int k = c.at(r, q);
      nrecs += k;
      ++hist[static_cast<std::size_t>(k)];
    }
    int kinds = 0;
    for (int j = 1; j <= mx; ++j) {
      nsubj += hist[static_cast<std::size_t>(j)];
      if (hist[static_cast<std::size_t>(j)] > 0) ++kinds;
    }
    io::write_line(io::kRepeatCounts, " Trait no." + fmt::I(q, 3) + "  \"" + std::string(fmt::trim(model.trait(q))) + "\"" +
                                    fmt::count_field(nrecs, 8) + "  records");
    io::write_line(io::kRepeatCounts, " Max. no. of records/individual" + fmt::I(mx, 4));
    for (int j = 1; j <= mx; ++j) {
      std::int64_t n = hist[static_cast<std::size_t>(j)];
      if (n == 0) continue;
      std::string l;
      fmt::put_count(l, n, 7);
      io::write_line(io::kRepeatCounts, l + " individuals with" + fmt::I(j, 4) + (j == 1 ? " record " : " records") +
                                      fmt::F(100.0 * static_cast<double>(n) / static_cast<double>(nsubj), 7, 2) + "%");
    }
    if (kinds >= 2) {
      std::string l;
      fmt::put_count(l, nsubj, 7);
      io::write_line(io::kRepeatCounts, l + " individuals in total ");
    }
    io::write_line(io::kRepeatCounts, "");
  }
  io::close_unit(io::kRepeatCounts);
}

// check_for_repeats: judges the repeated records of every trait (can the
// model account for them, are there enough, do such traits come first,
// is the handling of their residual covariances given) and writes the
// counts file when any trait has them.  Fills mxobs, nq_repeats, nq_single.
void check_for_repeats(const Counts& c) {
  // set up
  int nq = numbers.nq;
  if (!numbers.mxobs.allocated()) numbers.mxobs.alloc("mxobs", 1, nq, 0);
  bool stop = !options.clones;
  bool repeats = false;

  // check inputs: every trait has records (a trait without any would
  // read as one of single records, out of order after the others); data
  // without any usable record are told so by the stages that need them
  for (int q = 1; q <= nq && c.subjects() > 0; ++q) {
    bool any = false;
    for (std::int64_t k = 1; k <= c.subjects() && !any; ++k) any = c.at(k, q) > 0;
    if (!any) stop_unrecorded_trait(q);
  }

  // compute
  for (int q = 1; q <= nq; ++q) {
    std::int64_t r = 0, s = 0;
    int mx = 0;
    for (std::int64_t k = 1; k <= c.subjects(); ++k) {
      int n = c.at(k, q);
      mx = std::max(mx, n);
      if (n > 1) ++r;
      if (n == 1) ++s;
    }
    numbers.mxobs(q) = mx;
    if (r == 0) continue;
    repeats = true;
    if (s == 0) continue;
    double p = 100.0 * static_cast<double>(r) / static_cast<double>(s + r);
    std::string head = fmt::I(q, 3) + fmt::F(p, 8, 1) + "%";

    // check inputs: a random effect that accounts for the repeats
    int nide = 0;
    for (int k = 1; k <= numbers.krand; ++k)
      if (model.kovrnd(k) == "IDE" || model.kovrnd(k) == "PEQ") ++nide;
    const std::string line1 = fmt::free("Data file: Proportion of repeated records - trait" + head);
    if (numbers.krand == 1 && model.kovrnd(1) != "IDE") {
      errl_set(1, line1);
      errl_set(2, fmt::free("Error ? - Model has only one random effect fitted"));
      errl_set(3, fmt::free("which has covariance structure \"" + model.kovrnd(1) + "\""));
      errl_set(4, fmt::free("-> to model repeated records correctly, fit a "));
      errl_set(5, fmt::free("   permanent environmental effect of the individual!"));
      write_errlines(1, 5, stop);
    } else if (nide == 0) {
      errl_set(1, line1);
      if (!options.randreg) {
        errl_set(2, fmt::free("Error? - Can not find random effect with "));
        errl_set(3, fmt::free("         covariance option \"IDE\" or \"PEQ\" "));
        errl_set(4, fmt::free("         Have you fitted a random effect to"));
        errl_set(5, fmt::free("         model permanent environ. effects due to individuals?"));
        write_errlines(1, 5, stop);
      } else {
        write_errlines(1, 1, false);
      }
    }

    // check inputs: enough repeated records
    if (p < 45.0) {
      errl_set(1, fmt::free("Data file: Low proportion of repeated records - trait" + head));
      errl_set(2, fmt::free("          No. of individuals with a single record ", s));
      errl_set(3, fmt::free("          No. of individuals with repeated records", r));
      int n = 3;
      if (p < 10.0 && !options.clones) {
        errl_set(++n, fmt::free("*** Proportion is too low for valid analysis !"));
        if (options.repeatedtrue) errl_set(++n, fmt::free(" -> Ignoring SPECIAL option REPEATED"));
        errl_set(++n, fmt::free("*** Eliminate \"repeated\" records & fit reduced model"));
        write_errlines(1, n, true);
      } else if (!options.repeatedtrue && !options.clones && p < 15.0) {
        errl_set(4, fmt::free("*** Proportion seems too low for valid analysis !"));
        errl_set(5, fmt::free("*** Could repeats be a mistake? Set SPECIAL option REPEATED if not"));
        write_errlines(1, 5, true);
      } else {
        write_errlines(1, 3, false);
      }
    }
  }
  if (!repeats) return;

  // write
  write_counts(c);

  // check inputs: traits with repeated records first
  bool single_seen = false;
  for (int q = 1; q <= nq; ++q) {
    if (numbers.mxobs(q) < 2) {
      ++numbers.nq_single;
      single_seen = true;
    } else {
      ++numbers.nq_repeats;
      if (single_seen) {
        errl_set(1, fmt::free("Error: traits must be ordered so that traits with"));
        errl_set(2, fmt::free("       repeated rec.s preceed those with single recs"));
        write_errlines(1, 2, true);
      }
    }
  }
  if (nq > 1 && !options.randreg && !residualvars.repeat_set) {
    errl_set(1, "");
    errl_set(2, fmt::free("*** Repeated records in multivariate analysis:"));
    errl_set(3, fmt::free("    need information on how to handle error covar.s"));
    errl_set(4, fmt::free("    via option RPTCOV -- but this has not been set!"));
    errl_set(5, fmt::free("    -> add a line \"RPTCOV code\" to the SPECIAL block of the parameter file (after"));
    errl_set(6, fmt::free("       the VARIANCE blocks); the code says how the residuals of records of different"));
    errl_set(7, fmt::free("       traits of an animal are correlated:"));
    errl_set(8, fmt::free("         INDESCR  every record of one trait with every record of the other"));
    errl_set(9, fmt::free("         ALIGNED  the k-th record of one trait with the k-th record of the other"));
    errl_set(10, fmt::free("         TSELECT name  records taken at the same time (name: the time column)"));
    errl_set(11, fmt::free("         ZEROALL  none"));
    write_errlines(1, 11, true);
  }
}

}  // namespace chkdata_sorted_detail

void stop_unrecorded_trait(int q) {
  // set up: where the records of the trait would stand, and its missing-value code
  const std::string file = "\"" + fmt::trimmed(filenames.datfile) + "\"";
  const int miss = datafile.missvalue(q);
  const std::string code = miss == kNoMissingCode ? "" : " (its missing-value code " + std::to_string(miss) + ")";

  // write
  errl_set(1, fmt::free("***** ERROR : trait " + std::to_string(q) + " (" + fmt::trimmed(model.trait(q)) + ") has no records"));
  if (options.equal_model)
    errl_set(2, fmt::free("   ... every value of it in the data file " + file + " is missing" + code + ", or its record skipped"));
  else
    errl_set(2, fmt::free("   ... no line of the data file " + file + " with its trait number (" + std::to_string(q) +
                          ") holds a usable value of it: none is there, or each is missing" + code + " or skipped"));
  errl_set(3, fmt::free("   -> check the trait's column in the DATA block and its missing-value code on the TRAIT line,"));
  errl_set(4, fmt::free("      or leave the trait out of the analysis"));
  write_errlines(1, 4, true);
  throw Stop{1, ""};  // not reached: write_errlines stops
}

// chkdata_sorted: one pass over the data file that proves the records of
// each subject stand together, ordered by trait, counts the usable records
// of every subject and trait, and judges the repeated records.  Fills
// mxobs, nq_repeats and nq_single and writes "RepeatedRecordCounts".
// Every order or identity error ends the run.
void chkdata_sorted() {
  using namespace chkdata_sorted_detail;
  int nq = numbers.nq;

  // check inputs: runs that skip the check (a pre-processed data file is
  // checked as any other: its records are read subject by subject alike)
  bool nosubject = false;
  int nmiss = 0;
  for (int q = 1; q <= nq; ++q)
    if (mudmap.subject(q) < 1) {
      nosubject = true;
      ++nmiss;
    }
  if (options.siremodel && nosubject) {
    errl_set(1, fmt::free("Sire model analysis - missing subject code"));
    if (nq == 1) {
      errl_set(2, fmt::free(" --> skipping initial checks of data file"));
      write_errlines(1, 2, false);
      return;
    }
    // the column of the sire marks no daughter, and the records of one
    // daughter on several traits must be taken together: say which line
    // names her, as the stop of a model without an NRM effect does
    errl_set(2, fmt::free("   ... with " + std::to_string(nq) + " traits the records of one daughter (the subject) are taken "
                          "together and share the residual covariances,"));
    errl_set(3, fmt::free("       but the random effect's column holds her sire, so the data column that holds the "
                          "subject is not known"));
    errl_set(4, fmt::free("   ... give the data file a column with the daughter's code and name it on a SUB line of the "
                          "MODEL block: SUB daughter (manual, sections 5.4 and 9.5)"));
    write_errlines(1, 4, true);
  }
  // an iterative solution skips the pass, unless a PEQ effect needs it: the
  // pass finds the traits with repeated records, and only those take the
  // PEQ covariances into their records' residual matrix
  if (options.solvitonly && !residualvars.peq_model) {
    io::screen(fmt::free("skipping check for sorting of data"));
    return;
  }
  if (nmiss > 0 && nmiss < nq) {
    io::screen(fmt::free("Inconsistent \"subject\" specification"));
    std::string l;
    for (int q = 1; q <= nq; ++q) l += " " + fmt::free_item(mudmap.subject(q));
    io::screen(l);
    io::screen(fmt::free("Some error in model specification??"));
    zlm_caution();
  }

  // set up
  DataPass pass;
  DataRecord rec;
  hash_tables.mlists = 1;
  hash_setup();
  Counts c;
  c.nq = nq;
  const bool all_traits = one_line_records();
  std::int64_t previd = -1, curid = 0;
  int prevq = -1, irun = 0;

  // compute
  while (pass.next(rec)) {
    const int q = rec.trait;
    int s = mudmap.subject(q);
    std::int64_t id = s >= 1 ? subject_identity(rec(s), q) : curid + 1;
    curid = id;
    if (id == previd) {
      if (q < prevq) out_of_order(true, id, q, prevq);
      prevq = q;
    } else {
      std::int32_t ipos = 0;
      hash_it(static_cast<std::int32_t>(id), 1, irun, ipos, false);
      if (irun > c.subjects()) c.add_subject();
      std::int64_t& began = c.previd[static_cast<std::size_t>(irun - 1)];
      if (began > 0 && !options.clones) out_of_order(false, id, q, prevq);
      began = datafile.ndatrec;
      previd = id;
      prevq = q;
    }
    // A record that holds all traits counts for every trait present in it.
    if (all_traits) {
      for (int t = 1; t <= nq; ++t)
        if (rec(mudmap.tr_dcolno(t)) != static_cast<double>(datafile.missvalue(t))) ++c.at(irun, t);
    } else {
      ++c.at(irun, q);
    }
  }

  // write
  pass.close();
  if (options.verbose) {
    io::screen(fmt::free("Data file appers to be sorted correctly"));
    auto summary = [](const char* label, std::int64_t n) {
      fmt::Line l;
      l << " " << label;
      l.tab(45) << "=" << fmt::I(n, 10);
      io::screen(l.str());
    };
    summary("No. of records in total", datafile.ndatrec);
    summary("No. of records in subset to be used", datafile.ndatsub);
    summary("No. of animal IDs in data", hash_tables.nlevels(1));
  }
  hash_deall();
  check_for_repeats(c);
}

}  // namespace zl

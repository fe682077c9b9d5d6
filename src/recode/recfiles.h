// Recoded data files and their one reader.
//
// The recoding pass writes every subject once into "recoded1.bin" (unit
// io::kRecRecords, 52: observations, weights, time codes, covariable
// values, equation positions, levels, groups, group shares) and
// "recoded2.bin" (io::kRecEquations, 53: the subject's ascending list of
// distinct equations).  Every later pass reads
// the subjects back in the same order: setup_recdata, then get_recdata for
// subjects 1..nsubject, then (mostly) deall_recdata.  The parameter-
// expanded EM pass uses io::kRecFull (54) for both parts.
//
// When both files fit in a quarter of the machine's memory the reader holds
// them there, so that every later pass reads from memory; otherwise it
// reads them in large blocks.  The files are written either way.
#pragma once

#include <cstdint>
#include <string>

#include "io/units.h"

namespace zl {

// Observation record of a subject, by the kind of analysis.  nbefore ends
// it only for the second and later records of a subject written record by
// record (datavecs.nbefore above 0), so that subjects written whole take
// no more room than their records need.
enum class ObsForm {
  Single,        // one trait, no random regression, one record per subject: yvec(1)
  Repeated,      // one trait, no RR: icombi, nobs, kobs; yvec[; nbefore]
  MultiTrait,    // several traits, no RR: icombi, nobs, kobs; ynq; yvec[; nbefore]
  RandReg,       // one trait, RR: nobs; yvec; imeta
  MultiRandReg,  // several traits, RR: icombi, nobs; ynq; yvec; imeta
};
ObsForm obs_form();

// open_recwrite / close_recwrite: the units a recoding pass writes on
// (created or emptied).  A write failure ends the run.
void open_recwrite(int iun, const std::string& path);
void close_recwrite(int iun);

// write_recdata: writes the current subject of datavecs (with the weights
// and time codes) as its records on unit iun1 and its equation list on
// iun2 (the same unit for the full recoding of parameter expansion); kk is
// the number of record columns (kobs).  The subject's records are those
// from record (and column) first on, datavecs.nobs of them.
void write_recdata(int iun1, int iun2, int kk, int first = 1);

// setup_recdata: prepares a reading pass: unit iun2 (re)opened on the
// equation-list file ff, unit iun1 opened on "recoded1.bin" or rewound;
// the per-subject arrays allocated for mmeff equation rows and mmaxnr
// equations unless they are.  A missing file ends the run.
void setup_recdata(int iun1, int iun2, int mmeff, std::int32_t mmaxnr, const std::string& ff);

// get_recdata: reads the next subject into datavecs; isubj is its running
// number (for the progress line).  A short or broken file ends the run.
void get_recdata(std::int64_t isubj, int iun1, int iun2);

// deall_recdata: releases the per-subject arrays (the units stay open).
void deall_recdata();

// close_recunit: closes a reading unit.
void close_recunit(int iun);

// new_eqnnos: copies "recoded2.bin" into "recoded3.bin" with each equation
// replaced by orders.ieqnew of it (its row in the ordered system, 0 for an
// equation left out); the entries keep their order.
void new_eqnnos();

}  // namespace zl

/*
 * Stores each subject as a run of binary records and reads the run back into the arrays of
 * datavecs. The files don't say which records a subject has: writer and reader both work that out
 * from the same options and counts, so write_recdata and get_recdata must change together. A pass
 * writes between open_recwrite and close_recwrite, and a later pass calls setup_recdata once
 * before reading subject by subject. new_eqnnos rewrites the equation lists between passes. Open
 * writers and streams are kept per unit in datavecs, shared by all these steps.
 */
#include "recode/recfiles.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "io/binfile.h"
#include "io/fmt.h"
#include "io/units.h"
#include "base/zlmroutines.h"
#include "state/datavecs.h"
#include "state/filenames.h"
#include "state/geneticgroups.h"
#include "state/mmequations.h"
#include "state/mudmap.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/orders.h"
#include "state/residualvars_record.h"
#include "state/weightedanal.h"

namespace zl {

namespace {

// ---- errors of the recoded files -------------------------------------------------------

[[noreturn]] void recfile_error(const std::string& what, const std::string& path) {
  errl_set(1, fmt::free("***** ERROR : recoded data file \"" + std::string(fmt::trim(path)) + "\""));
  errl_set(2, fmt::free("      " + what));
  write_errlines(1, 2, true);
  // Keeps the [[noreturn]] promise for the compiler, so callers need no value to return after an
  // error.
  throw Stop{1, ""};  // not reached
}

io::BinWriter& writer(int iun) {
  // Looked up with find, because indexing the map would add an empty entry for a unit that was
  // never opened.
  auto it = datavecs.writers.find(iun);
  if (it == datavecs.writers.end() || !it->second->is_open()) zlm_stop("recoded unit not open");
  return *it->second;
}

io::RecordStream& stream(int iun) {
  auto it = datavecs.streams.find(iun);
  if (it == datavecs.streams.end() || !it->second->is_open()) zlm_stop("recoded unit not open");
  return *it->second;
}

// A write that fails stops the run naming the file and the system's
// reason (a full disk, a folder of that name).
void end_record(io::BinWriter& w) {
  if (!w.end_record()) throw w.failure();
}

// Items of one record, taken in order from its bytes.
struct Cursor {
  // Borrowed from the stream that delivered the record; the cursor owns nothing.
  const unsigned char* p = nullptr;
  std::size_t left = 0;
  template <class T>
  bool take(T* dst, std::int64_t n) {
    // A count of 0 succeeds without touching dst, so arrays with no rows need no special case. A
    // count too large for the bytes left fails before anything is copied or the cursor moves.
    if (n <= 0) return true;
    std::size_t b = static_cast<std::size_t>(n) * sizeof(T);
    if (b > left) return false;
    // Copied bytewise because items needn't be aligned: after the three 4-byte counts of a
    // Repeated record, the first double stands at byte 12.
    std::memcpy(dst, p, b);
    p += b;
    left -= b;
    return true;
  }
};

// Running out of records is an error here, not a normal end: callers ask only for records a
// subject must have.
Cursor next_record(int iun) {
  io::RecordStream& s = stream(iun);
  Cursor c;
  io::ReadStatus st = s.next(c.p, c.left);
  if (st == io::ReadStatus::End) recfile_error("read past the end of the file", s.path());
  if (st == io::ReadStatus::Bad) recfile_error("broken record", s.path());
  return c;
}

void short_record(int iun) { recfile_error("record shorter than its subject needs", stream(iun).path()); }

// Room for the two files in memory: a quarter of the machine's memory.
bool fits_in_memory(std::int64_t bytes) {
  // A hold_bytes of 0 or more replaces the memory rule; a negative one leaves the decision to the
  // machine's size.
  if (datavecs.hold_bytes >= 0) return bytes <= datavecs.hold_bytes;
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 when it can't tell; the files are then read in blocks.
  if (pages <= 0 || size <= 0) return false;
  // Widened before multiplying, so the product doesn't overflow a 32-bit long. With 4194304 pages
  // of 4096 bytes (16 GiB) the limit is 4 GiB.
  return bytes <= static_cast<std::int64_t>(pages) * size / 4;
}

// open_stream: unit iun on path; a stream that holds the same, unchanged
// file is rewound instead of read again.
void open_stream(int iun, const std::string& path, bool hold) {
  auto& sp = datavecs.streams[iun];
  // Nothing here checks whether the file's contents changed. Reuse relies on forget_streams having
  // closed the stream when the file was opened for writing.
  if (sp && sp->is_open() && sp->path() == path && sp->held() == hold) {
    sp->rewind();
    return;
  }
  if (!sp) sp = std::make_shared<io::RecordStream>();
  if (!sp->open(path, hold)) recfile_error("cannot open the file", path);
}

// A file about to be written is no longer what a held stream holds.
void forget_streams(const std::string& path) {
  // Searches every unit, since another unit may have the file open. Paths are compared as text, so
  // a file must be spelled the same way for writing and reading.
  for (auto& [u, s] : datavecs.streams)
    if (s && s->path() == path) s->close();
}

int rand_rows() { return std::max(numbers.mrand, 0); }

// Records carry a second weight ("sirdam" weighting).
bool second_weight() { return weightedanal.weigh_type == "sirdam"; }

}  // namespace

ObsForm obs_form() {
  // The form isn't stored in the file, so randreg, nq and whether mobs is 1 must be the same at
  // reading as at writing. A subject with one record is still Repeated when mobs is above 1.
  if (!options.randreg) {
    if (numbers.nq > 1) return ObsForm::MultiTrait;
    return numbers.mobs == 1 ? ObsForm::Single : ObsForm::Repeated;
  }
  return numbers.nq > 1 ? ObsForm::MultiRandReg : ObsForm::RandReg;
}

void open_recwrite(int iun, const std::string& path) {
  forget_streams(path);
  auto& w = datavecs.writers[iun];
  if (!w) w = std::make_shared<io::BinWriter>();
  if (!w->open(path)) throw w->failure();
}

void close_recwrite(int iun) {
  auto it = datavecs.writers.find(iun);
  if (it == datavecs.writers.end() || !it->second) return;
  if (!it->second->close()) throw it->second->failure();
}

void close_recunit(int iun) {
  auto it = datavecs.streams.find(iun);
  if (it != datavecs.streams.end() && it->second) it->second->close();
}

void write_recdata(int iun1, int iun2, int kk, int first) {
  // set up: the subject's records from record (and column) first on
  auto& d = datavecs;
  io::BinWriter& w = writer(iun1);
  d.weight2_too = second_weight();
  d.kobs = kk;
  std::int64_t nobs = d.nobs;
  // Zero-based offset of the first record; the two-way arrays hold one column per record, so it is
  // multiplied by their row count. With first = 3 and mmeta = 4, imeta is written from element 8
  // on.
  const std::int64_t o = first - 1;
  const std::int64_t mmeta = numbers.mmeta, mreg = numbers.mreg;
  // The row count isn't stored. The mmeff later given to setup_recdata must equal it, or the
  // reader splits the equation positions into the wrong columns.
  const std::int64_t rows = d.ieqnr.hi1() - d.ieqnr.lo1() + 1;
  const double* yvec = d.yvec.data() + o;
  const std::int32_t* ynq = d.ynq.data() + o;

  // write: the observation record of the kind of analysis
  switch (obs_form()) {
    case ObsForm::Single:
      w.r8(yvec[0]);
      break;
    case ObsForm::Repeated:
      w.i4(d.icombi).i4(d.nobs).i4(kk).r8s(yvec, nobs);
      if (d.nbefore > 0) w.i4(d.nbefore);
      break;
    case ObsForm::MultiTrait:
      w.i4(d.icombi).i4(d.nobs).i4(kk).i4s(ynq, nobs).r8s(yvec, nobs);
      if (d.nbefore > 0) w.i4(d.nbefore);
      break;
    case ObsForm::RandReg:
      // Neither icombi nor kobs is stored here. The reader sets kobs to nobs, so kk must equal
      // nobs in random regressions.
      w.i4(d.nobs).r8s(yvec, nobs).i4s(d.imeta.data() + mmeta * o, mmeta * nobs);
      break;
    case ObsForm::MultiRandReg:
      w.i4(d.icombi).i4(d.nobs).i4s(ynq, nobs).r8s(yvec, nobs).i4s(d.imeta.data() + mmeta * o, mmeta * nobs);
      break;
  }
  end_record(w);

  // write: the records that only some analyses have
  if (options.weighted) {
    w.r8s(weightedanal.weight.data() + o, nobs);
    end_record(w);
    if (d.weight2_too) {
      w.r8s(weightedanal.weight2.data() + o, nobs);
      end_record(w);
    }
  }
  if (options.carry_tvar) {
    w.i4s(residualvars.iitime.data() + o, nobs);
    end_record(w);
  }
  if (mreg > 0) {
    w.r8s(d.xcov.data() + mreg * o, mreg * kk);
    end_record(w);
    w.i4s(d.icov.data() + mreg * o, mreg * kk);
    end_record(w);
  }
  w.i4s(d.ieqnr.data() + rows * o, rows * kk);
  end_record(w);
  // Levels are left out on the full-recoding unit, and the reader tests for the same unit.
  // Elsewhere the record is passed even when rand_rows() is 0.
  if (iun1 != io::kRecFull) {
    w.i4s(d.iraand.data() + rand_rows() * o, rand_rows() * nobs);
    end_record(w);
  }
  if (options.socialint) {
    w.i4s(d.igroup.data() + o, nobs);
    end_record(w);
  }
  if (geneticgroups.gengroups) {
    w.r8s(d.genprops.data(), geneticgroups.nggroups);
    end_record(w);
  }

  // write: the equation list
  io::BinWriter& w2 = writer(iun2);
  // Written from the start of jvec whatever first is, because recode_records builds a new list for
  // each piece of a subject it writes. On a shared unit the list follows the subject's other
  // records.
  w2.i4(d.nr).i4s(d.jvec.data(), d.nr);
  end_record(w2);
}

void setup_recdata(int iun1, int iun2, int mmeff, std::int32_t mmaxnr, const std::string& ff) {
  // set up: the units
  auto& d = datavecs;
  std::string f1(fmt::trim(filenames.recdatfil1)), f2(fmt::trim(ff));
  std::int64_t s2 = io::file_size(f2);
  if (s2 < 0) recfile_error("cannot open the file", f2);
  // A missing records file counts as 0 bytes here and is reported when open_stream tries it. A
  // shared unit is counted once, through f2.
  std::int64_t s1 = iun1 != iun2 ? std::max<std::int64_t>(io::file_size(f1), 0) : 0;
  bool hold = fits_in_memory(s1 + s2);
  open_stream(iun2, f2, hold);
  if (iun1 != iun2) {
    // Unlike open_stream, this keeps an open records stream even if hold has changed, so switching
    // to another list file doesn't cause the records to be read again.
    auto it = d.streams.find(iun1);
    if (it != d.streams.end() && it->second && it->second->is_open() && it->second->path() == f1)
      it->second->rewind();
    else
      open_stream(iun1, f1, hold);
  }

  // set up: the per-subject arrays, once
  int mobs = std::max(numbers.mobs, 1);
  int ng = geneticgroups.gengroups ? geneticgroups.nggroups : 0;
  // ieqnr stands for the whole set. While it is allocated, new values of mmeff or mmaxnr have no
  // effect; call deall_recdata first to change sizes.
  if (!d.ieqnr.allocated()) {
    // The ng extra places take the group equations that get_recdata appends after the list.
    d.jvec.alloc("jvec", 1, static_cast<std::int64_t>(mmaxnr) + ng, 0);
    d.ieqnr.alloc("ieqnr", 1, mmeff, 1, mobs, 0);
    d.ynq.alloc("ynq", 1, mobs, 0);
    d.iraand.alloc("iraand", 1, rand_rows(), 1, mobs, 0);
    d.yvec.alloc("yvec", 1, mobs, 0.0);
    d.xcov.alloc("xcov", 1, numbers.mreg, 1, mobs, 0.0);
    d.icov.alloc("icov", 1, numbers.mreg, 1, mobs, 0);
    if (options.randreg) d.imeta.alloc("imeta", 1, numbers.mmeta, 1, mobs, 0);
    auto& wa = weightedanal;
    if (options.weighted && !wa.weight.allocated()) wa.weight.alloc("weight", 1, mobs, 0.0);
    if (options.weighted && second_weight() && !wa.weight2.allocated())
      wa.weight2.alloc("weight2", 1, mobs, 0.0);
    if (options.carry_tvar) residualvars.iitime.alloc("iitime", 1, mobs, 0);
    if (options.socialint) d.igroup.alloc("igroup", 1, mobs, 0);
    if (ng > 0) d.genprops.alloc("genprops", 1, ng, 0.0);
    d.prev_nobs = d.prev_kobs = d.prev_nrgg = 0;
  }
  // With one trait no form stores ynq, so it is set once here for the whole pass.
  if (numbers.nq == 1) d.ynq.fill(1);
  d.weight2_too = second_weight();
  // Tells get_recdata whether the list holds rows of the ordered system (the file from new_eqnnos)
  // or set-up equation numbers.
  d.jvec_rows = f2 == std::string(fmt::trim(filenames.recdatfil3));
}

void get_recdata(std::int64_t isubj, int iun1, int iun2) {
  // set up: progress, and clear what the previous subject filled
  auto& d = datavecs;
  if (options.verbose && d.ndprint > 0 && isubj % d.ndprint == 0) io::screen(fmt::free("   subject at:", isubj));
  std::int64_t rows = d.ieqnr.hi1() - d.ieqnr.lo1() + 1;
  std::int64_t mreg = numbers.mreg;
  std::int64_t mobs = d.yvec.size();
  // Clears only what the last subject filled, so the cost follows its size and not that of the
  // arrays. After 3 records followed by 1, yvec(2) and yvec(3) are 0 again.
  std::fill_n(d.yvec.data(), d.prev_nobs, 0.0);
  std::fill_n(d.ieqnr.data(), rows * d.prev_kobs, 0);
  std::fill_n(d.jvec.data(), d.prev_nrgg, 0);
  if (mreg > 0) {
    std::fill_n(d.xcov.data(), mreg * d.prev_kobs, 0.0);
    std::fill_n(d.icov.data(), mreg * d.prev_kobs, 0);
  }

  // compute: the observation record
  ObsForm form = obs_form();
  Cursor c = next_record(iun1);
  d.nbefore = 0;
  bool ok = true;
  switch (form) {
    case ObsForm::Single:
      ok = c.take(d.yvec.data(), 1);
      d.nobs = d.kobs = d.icombi = 1;
      break;
    case ObsForm::Repeated:
    case ObsForm::MultiTrait: {
      std::int32_t h[3] = {0, 0, 0};
      ok = c.take(h, 3);
      d.icombi = h[0];
      d.nobs = h[1];
      d.kobs = h[2];
      // The counts are checked before they are used as lengths, since the arrays have room for
      // mobs records only.
      ok = ok && d.nobs >= 0 && d.nobs <= mobs && d.kobs >= 0 && d.kobs <= mobs;
      if (ok && form == ObsForm::MultiTrait) ok = c.take(d.ynq.data(), d.nobs);
      ok = ok && c.take(d.yvec.data(), d.nobs);
      // The optional nbefore is recognised by the bytes left over. A Repeated record with nobs = 1
      // has 12 + 8 = 20 bytes without it and 24 with it; any other remainder is an error.
      if (ok && c.left > 0) ok = c.take(&d.nbefore, 1) && c.left == 0;
      break;
    }
    case ObsForm::RandReg:
    case ObsForm::MultiRandReg: {
      if (form == ObsForm::MultiRandReg) {
        ok = c.take(&d.icombi, 1);
        std::fill_n(d.imeta.data(), numbers.mmeta * d.prev_nobs, 0);
      }
      ok = ok && c.take(&d.nobs, 1) && d.nobs >= 0 && d.nobs <= mobs;
      d.kobs = d.nobs;
      if (ok && form == ObsForm::MultiRandReg) ok = c.take(d.ynq.data(), d.nobs);
      ok = ok && c.take(d.yvec.data(), d.nobs) && c.take(d.imeta.data(), numbers.mmeta * d.nobs);
      break;
    }
  }
  if (!ok) short_record(iun1);
  std::int64_t nobs = d.nobs, kobs = d.kobs;

  // compute: the other records of the subject
  auto need = [iun1](bool good) {
    if (!good) short_record(iun1);
  };
  // Each next_record moves the unit on by one record, so these tests must keep the order of
  // write_recdata. One skipped or added on one side shifts everything read after it.
  if (options.weighted) {
    need(next_record(iun1).take(weightedanal.weight.data(), nobs));
    if (d.weight2_too) need(next_record(iun1).take(weightedanal.weight2.data(), nobs));
  }
  if (options.carry_tvar) need(next_record(iun1).take(residualvars.iitime.data(), nobs));
  if (mreg > 0) {
    need(next_record(iun1).take(d.xcov.data(), mreg * kobs));
    need(next_record(iun1).take(d.icov.data(), mreg * kobs));
  }
  need(next_record(iun1).take(d.ieqnr.data(), rows * kobs));
  if (iun1 != io::kRecFull) need(next_record(iun1).take(d.iraand.data(), rand_rows() * nobs));
  if (options.socialint) need(next_record(iun1).take(d.igroup.data(), nobs));
  if (geneticgroups.gengroups) need(next_record(iun1).take(d.genprops.data(), geneticgroups.nggroups));

  // compute: the equation list
  Cursor e = next_record(iun2);
  // The order of the tests matters: nr is read, then checked against the room in jvec, and only
  // then used as a length.
  if (!e.take(&d.nr, 1) || d.nr < 0 || d.nr > d.jvec.size() || !e.take(d.jvec.data(), d.nr)) short_record(iun2);
  d.nrgg = d.nr;
  if (geneticgroups.gengroups && geneticgroups.krndggrp > 0) {
    // Group equations reach every subject here, in the numbering of the
    // list just read: rows of the ordered system from the renumbered file,
    // set-up equation numbers from the others (whatever order a previous
    // ordering left in ieqnew, which the structure pass must not see).
    const std::int32_t base = mudmap.rn_start(geneticgroups.krndggrp);
    const auto& ieqnew = orders.ieqnew;
    // nr keeps the length of the stored list while nrgg also counts the groups. With nr = 12, base
    // = 100, two groups and set-up numbering, jvec(13) = 101, jvec(14) = 102 and nrgg = 14.
    for (int g = 1; g <= geneticgroups.nggroups && d.nrgg < d.jvec.size(); ++g) {
      const std::int32_t e = base + g;
      d.jvec(++d.nrgg) = !d.jvec_rows ? e : (e >= ieqnew.lo() && e <= ieqnew.hi() ? ieqnew(e) : 0);
    }
  }
  d.prev_nobs = d.nobs;
  d.prev_kobs = d.kobs;
  d.prev_nrgg = d.nrgg;
}

void deall_recdata() {
  auto& d = datavecs;
  d.jvec.dealloc();
  d.ieqnr.dealloc();
  d.ynq.dealloc();
  d.iraand.dealloc();
  d.yvec.dealloc();
  d.xcov.dealloc();
  d.icov.dealloc();
  d.imeta.dealloc();
  // Weights stay allocated when useweights is off; setup_recdata tests for that before allocating
  // them.
  if (weightedanal.useweights) {
    weightedanal.weight.dealloc();
    weightedanal.weight2.dealloc();
  }
  residualvars.iitime.dealloc();
  d.igroup.dealloc();
  d.genprops.dealloc();
  // The counts must not outlive the arrays, or the next clearing would run over storage that is
  // gone.
  d.prev_nobs = d.prev_kobs = d.prev_nrgg = 0;
}

void new_eqnnos() {
  // set up
  std::string f2(fmt::trim(filenames.recdatfil2)), f3(fmt::trim(filenames.recdatfil3));
  close_recunit(io::kRecEquations);
  io::RecordStream in;
  if (!in.open(f2, false)) recfile_error("cannot open the file", f2);
  // Also closes any stream still open on the old file, so the next setup_recdata reads the new
  // numbers.
  open_recwrite(io::kRecFull, f3);
  io::BinWriter& w = writer(io::kRecFull);
  std::vector<std::int32_t> jv(static_cast<std::size_t>(std::max(numbers.maxnr, 1)));
  const auto& ieqnew = orders.ieqnew;

  // compute: every subject's list, entries in place
  for (std::int64_t s = 1; s <= numbers.nsubject; ++s) {
    Cursor c;
    io::ReadStatus st = in.next(c.p, c.left);
    if (st != io::ReadStatus::Ok) recfile_error(st == io::ReadStatus::End ? "read past the end of the file" : "broken record", f2);
    std::int32_t nr = 0;
    if (!c.take(&nr, 1) || nr < 0 || static_cast<std::size_t>(nr) > jv.size() || !c.take(jv.data(), nr))
      recfile_error("record shorter than its subject needs", f2);
    for (std::int32_t i = 0; i < nr; ++i) {
      std::int32_t j = jv[static_cast<std::size_t>(i)];
      // An equation left out becomes 0 and is not removed, because ieqnr stores positions in this
      // list and dropping an entry would shift the later ones. If ieqnew maps 4 to 2, 7 to 0 and 9
      // to 1, the list 4, 7, 9 becomes 2, 0, 1, no longer ascending.
      jv[static_cast<std::size_t>(i)] = j >= ieqnew.lo() && j <= ieqnew.hi() ? ieqnew(j) : 0;
    }
    w.i4(nr).i4s(jv.data(), nr);
    end_record(w);
  }

  // write
  in.close();
  close_recwrite(io::kRecFull);
}

}  // namespace zl

#include "em/recodefull.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/zlmroutines.h"
#include "data/datapass.h"
#include "data/firstpass.h"
#include "io/fmt.h"
#include "io/units.h"
#include "recode/gathering.h"
#include "recode/recfiles.h"
#include "recode/recodedata.h"
#include "state/combinations.h"
#include "state/datafile.h"
#include "state/datavecs.h"
#include "state/ddvecs.h"
#include "state/filenames.h"
#include "state/model_record.h"
#include "state/numbers.h"
#include "state/options.h"
#include "state/pxempc.h"
#include "state/weightedanal.h"

namespace zl {

namespace {

// Effect columns of a full-model record of trait q: the fixed effects with
// the mean, then one column per random effect (its coefficients in random
// regression analyses).
int full_columns(int q) {
  int n = numbers.nfxx(q);
  for (int i = 1; i <= numbers.krand; ++i) {
    if (model.kranno(i, q) > 0) {
      const int pos = model.kranno(i, q);
      n += options.randreg ? model.kkfit(model.nranno(pos, q)) : 1;
    }
    if (options.sigam && model.kranno2.allocated() && model.kranno2(i, q) > 0) {
      const int pos = model.kranno2(i, q);
      n += options.randreg ? model.ksfit(model.nranno2(pos, q), q) : 1;
    }
  }
  return n;
}

}  // namespace

void dpositions2() {
  auto& px = pxempc;
  const int nq = numbers.nq, mobs = std::max(numbers.mobs, 1);
  if (!px.kkst2.allocated()) {
    try {
      px.kkst2.alloc("kkst2", 1, std::max(numbers.mrand, 1), 1, nq, 0);
    } catch (const Stop& s) {
      if (s.status == 0) throw;
      zlm_stop("alloc kkst2");
    }
  }
  px.kkst2.fill(0);
  for (int q = 1; q <= nq; ++q) {
    px.kkst2(1, q) = numbers.nfxx(q);
    for (int i = 2; i <= numbers.nrand(q); ++i)
      px.kkst2(i, q) = px.kkst2(i - 1, q) + (options.randreg ? model.ksfit(model.nranno(i - 1, q), q) : 1);
  }
  try {
    if (!px.dd2.allocated()) {
      px.dd2.alloc("dd2", 1, std::max(px.meff2, 1), 1, mobs, 0.0);
      px.lldd2.alloc("lldd2", 1, std::max(px.meff2, 1), 1, mobs, 0);
      px.l1dd2.alloc("l1dd2", 1, std::max(px.meff2, 1), 1, mobs, 0);
    }
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_stop("alloc dd2");
  }
  alloc_subject_residual(std::max(numbers.mobs_recoded, 1));
}

void data_recode_full() {
  // check inputs: a pair of effects needs its second effect for every trait
  auto& px = pxempc;
  auto& d = datavecs;
  const int nq = numbers.nq, mobs = std::max(numbers.mobs, 1), mfix = std::max(numbers.mfix, 1);
  for (int q = 1; q <= nq; ++q)
    for (int k = 1; k <= numbers.krand; ++k)
      if (model.ksigam.allocated() && model.ksigam(k) && model.kranno(k, q) > 0 &&
          (!model.kranno2.allocated() || model.kranno2(k, q) == 0))
        zlm_stop("am px");

  // set up: columns per record and the positions of the random effects
  px.meff2 = 0;
  for (int q = 1; q <= nq; ++q) {
    px.neff2(q) = full_columns(q);
    px.meff2 = std::max(px.meff2, px.neff2(q));
  }
  numbers.mreg = 0;
  for (int q = 1; q <= nq; ++q) numbers.mreg = std::max(numbers.mreg, std::abs(numbers.nfr(q)));

  // set up: the per-subject arrays
  // the full model's file carries no group shares, SNP order, social
  // groups or time levels; the observations of an equal-model data line
  // take a column each, as every pass over the file reads them
  SubjectGather w;
  w.form.all_traits = one_line_records();
  w.form.sirdam = weightedanal.weigh_type == "sirdam";
  w.form.clear_levels = true;
  w.rn_opt = firstpass::random_options();
  const std::int64_t len = static_cast<std::int64_t>(std::max(mobs + 33, 100)) * (numbers.mrand + numbers.mfix) * nq;
  try {
    d.yvec.alloc("yvec", 1, mobs, 0.0);
    d.ynq.alloc("ynq", 1, mobs, 0);
    d.jvec.alloc("jvec", 1, std::max<std::int64_t>(std::min<std::int64_t>(len, 2147483647), 1), 0);
    d.ieqnr.alloc("ieqnr", 1, std::max(px.meff2, 1), 1, mobs, -9);
    d.xcov.alloc("xcov", 1, numbers.mreg, 1, mobs, 0.0);
    d.icov.alloc("icov", 1, numbers.mreg, 1, mobs, 0);
    d.iraand.alloc("iraand", 1, std::max(numbers.mrand, 0), 1, mobs, 0);
    w.mark.alloc("mark", 1, nq, 0);
    w.ifix.alloc("ifix", 1, mfix, 1, mobs, 0);
  } catch (const Stop& s) {
    if (s.status == 0) throw;
    zlm_stop("alloc dvec");
  }
  if (options.randreg) {
    try {
      d.imeta.alloc("imeta", 1, numbers.mmeta, 1, mobs, 0);
    } catch (const Stop& s) {
      if (s.status == 0) throw;
      zlm_stop("alloc devc2");
    }
  }
  auto& wa = weightedanal;
  if (options.weighted && !wa.weight.allocated()) wa.weight.alloc("weight", 1, mobs, 0.0);
  if (options.weighted && w.form.sirdam && !wa.weight2.allocated()) wa.weight2.alloc("weight2", 1, mobs, 0.0);
  dpositions2();

  // set up: the counts the writer makes again
  auto& c = combinations;
  c.ncombi = 0;
  c.index.clear();
  if (c.nncombi.allocated()) c.nncombi.fill(0);
  if (c.pairs.allocated()) c.pairs.fill(0);
  if (c.nqcombi.allocated()) c.nqcombi.fill(0);
  px.maxnr2 = 0;
  numbers.nsubject = 0;
  open_recwrite(io::kRecFull, std::string(fmt::trim(filenames.recdatfil4)));

  // compute: consecutive records of one subject, as the ordinary recoding
  // groups them
  auto write_subject = [&] {
    recode(options.randreg, w.kk, w.mark, model.kkfit, w.ifix, io::kRecFull, io::kRecFull, px.maxnr2, px.fx_start2, px.rn_start2,
           &px.neq_mean2);
  };
  DataPass pass;
  gather_subjects(pass, w, write_subject);

  // write
  close_recwrite(io::kRecFull);
  pass.close();
  deall_recdata();
  if (options.weighted) {
    wa.weight.dealloc();
    wa.weight2.dealloc();
  }
}

}  // namespace zl

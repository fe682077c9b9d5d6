// Equation numbering: every level of every effect of every trait gets one
// equation number of the mixed model equations, in this order: SNP
// covariables (SNP regression runs), covariable coefficients per trait,
// fixed-effect levels per trait, random-effect levels ("IDE" effects
// first, none for "PEQ"), one equation per trait mean.
//
//   fixed effect i of trait q, level l:     fx_start(i, q) + l
//   covariable i of trait q, coefficient c: cv_start(i, q) + c (nested:
//                                           + (level - 1) x coefficients)
//   random effect k, level l, coefficient j: rn_start(k) + (l - 1) krfit(k) + j
//   mean of trait q:                         neq_mean(q)
#pragma once

#include <cstdint>
#include <vector>

#include "state/arrays.h"

namespace zl {

// equation_nos (stage): reads numbers, model, levels, pedigreelist, options
// and snp_analyses; fills mudmap's start arrays, mmequations (counts,
// means, ieqzero) and numbers.lim1; writes "eqnos.dat" with --snpout.
// Stops on too many equations, a user-named zero level not in its table,
// or too many zero constraints.
void equation_nos();

// update_cv_start: numbers covariable icov of trait iq: cv_start(icov, iq)
// = ibegin, ibegin advanced by its coefficients times the levels of its
// nesting effect; adds them to numbers.n2fr(iq).
void update_cv_start(int icov, int iq, std::int64_t& ibegin, Arr2<std::int32_t>& cv_start);
// update_fx_start: fx_start(ifix, iq) = ibegin, advanced by its levels.
void update_fx_start(int ifix, int iq, std::int64_t& ibegin, Arr2<std::int32_t>& fx_start);
// update_rn_start: rn_start(irand) = ibegin, advanced by its pooled levels
// times kfit.
void update_rn_start(int irand, int kfit, std::int64_t& ibegin, Arr1<std::int32_t>& rn_start);
// zero_out_fix: appends the zero constraints of the nfx fixed effects of
// trait iq (level 1 of each, of the first only with a mean, and the levels
// named in the ZEROUT block) to ieqzero(1..nzero), without repeats.
void zero_out_fix(int nfx, int iq, const Arr2<std::int32_t>& fx_start, Arr1<std::int32_t>& ieqzero,
                  std::int32_t& nzero);
// zeroout_level: the fixed effect j (of the nfx of trait iq) and its level
// l that entry d of the ZEROUT block names; false when the entry is of
// another trait or names no fixed effect of iq.  A code the effect lacks
// stops the run.
bool zeroout_level(int d, int iq, int nfx, int& j, std::int32_t& l);
// own_zero_level: level l of fixed effect j of trait iq is one the
// numbering fixes at zero by its own rule (level 1 of every effect, of the
// first only with a mean), whatever the ZEROUT block says: each is a
// dependency of the effects before it.
bool own_zero_level(int j, int iq, std::int32_t l);
// order_fixeff: order in which the fixed effects are numbered (natural).
void order_fixeff(int nfx, int iq, int mfix, Arr1<int>& ind, Arr1<int>& jnd);
// snp_equations: the equation numbers of the SNP covariables' coefficients
// in a SNP regression run (empty in any other run), SNP covariable by SNP
// covariable, trait by trait, coefficient by coefficient: the order of the
// SNP rows after the base model.  Reads mudmap.cv_start, so it follows
// equation_nos.
std::vector<std::int32_t> snp_equations();
// get_cvnest_lev: for covariable i of trait kq, jj the nesting effect (+
// fixed, - extra, 0 none) and kk its number of levels (1 when not nested).
void get_cvnest_lev(int i, int kq, int& kk, int& jj);

}  // namespace zl

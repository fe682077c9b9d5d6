// Relationship inverses and inbreeding: inbreeding coefficients (Tier's
// algorithm, Meuwissen and Luo, Quaas's algorithm, X-linked), inverses of
// numerator relationship matrices (autosomal by Henderson's rules,
// X-linked, sire model) into the linked-list store, the relationship
// inverse file with its reuse test, and "inbreed.bin".
#pragma once

#include <cstdint>
#include <string>

#include "io/binfile.h"
#include "state/arrays.h"

namespace zl {

void gen_inverses();

// Largest number of elements an inverse store may be sized for.
constexpr std::int64_t kMaxZhz = 789999999;

// Kind of matrix a relationship inverse file holds; part of its header, so
// that a file is reused only for the same kind.
enum NrmKind : std::int32_t {
  kNrmAutosomal = 1,
  kNrmXlinked = 2,
  kNrmSire = 3,
  kNrmSireMgd = 4,
  kNrmDosage = 5,
};

// File names of matrix k: the relationship inverse file ("nrminvers1.bin")
// and the pruned pedigree file ("PrunedPedFile1.dat").  Matrices 10 to 99
// put their two digits in the last two places of the name's stem.
std::string nrm_file_name(int k);
std::string pruped_file_name(int k);

// nrm_kind: the kind of inverse random effect irand gets in this run (from
// its covariance option, the sire-model and dosage settings).
std::int32_t nrm_kind(int irand);

// pedigree_checksum: 64-bit checksum of the pruned pedigree of matrix k
// (number of animals, identities, parents, and where given sexes,
// maternal grand-dams and predefined inbreeding coefficients).
std::uint64_t pedigree_checksum(int k);

// setup_inbreed: allocates inbreed (largest nannew by number of matrices,
// all 0) and inbrset (all false).  Allocation failures go through
// zlm_noalloc ("INBREED", "INBRSET").
void setup_inbreed();

// nrm_inverse: builds the animal-model relationship inverse of random
// effect irand (matrix iranno(irand)): inbreeding, pseudo-fixed marks,
// element count, the store, the file on out, the pruned pedigree file.
// Leaves nnrm and detl set.  Needs "SumPedigree.out" open on unit 9 and
// inbreed allocated (setup_inbreed).
void nrm_inverse(int irand, io::BinWriter& out);

// Inbreeding by Meuwissen and Luo: nrmdiag(i) = Mendelian-sampling variance,
// inbreed(i,jj), inbrset(jj); option set true.  Ancestors are visited in
// decreasing running order, each once.
void inbreed_meuwissen(int jj, int nanim, bool& option);

// Quaas's algorithm: inbreeding and the autosomal inverse together, into
// the element store (built here; mzhz is not needed); nrmdiag, detl, nnrm,
// inbreed set.
// Pseudo-fixed animals are passed over (factor 0) with inbreeding 0.
void animal_nrm_alt(int jj, int nan, std::int64_t mzhz);

// inbr_summry: number of inbred animals and average inbreeding of matrix
// jj to unit 9 (and with verbose to the screen).  Animals flagged in skip
// (index 0..nan, may be null) are left out of the averages.
void inbr_summry(int jj, int nan, bool predef, const Arr1<int>* skip = nullptr);

// nnrm_count: exact number of lower-triangle elements of the inverse
// ("NRM" or "SEX") of matrix jj, from its structure built in one pass; the
// capacity mzhz grows by 1.3 until the count fits (beyond the largest
// store the run stops).  Sets nnrm and nrczhz.
void nnrm_count(const std::string& kovrnd, int nanim, int jj, std::int64_t& mzhz);

// write_nrm: writes the relationship inverse file of matrix irunno from
// the element store; sets nnginv(irand), detginv(irand).
void write_nrm(io::BinWriter& out, int irand, int nan, int irunno);

// check_nrmhead: whether the file open on in can be reused for matrix
// iirand as an inverse of the given kind: same number of animals, first and
// last identity, kind and pedigree checksum, and every record readable.
// nnrm and detl hold record 2 whenever it could be read.
void check_nrmhead(bool& match, int iirand, std::int32_t kind, io::BinReader& in);

// nrm_invsire: builds and writes the sire-model inverse of random effect
// irand (plain, or with maternal grand-dams under siremgd).
void nrm_invsire(int irand, io::BinWriter& out);

// pseudo_fix: marks the pseudo-fixed animals of matrix irunno for random
// effect irand in asfixed(0..nan), lists them on unit iun, sets nnpsfix.
void pseudo_fix(int irand, int iun, int nan, int irunno);

// write_inbreed: writes "inbreed.bin" when the coefficients of every
// matrix are set; false (nothing written) otherwise.
bool write_inbreed();

// check_inbrhead: whether "inbreed.bin" belongs to the current pedigrees.
bool check_inbrhead();

namespace nrm_inverse_detail {
void inbreed_tivok(int jj, int nanim);
[[noreturn]] void tivok_stop(int jj, int ia, int is, int id);
// The builders fill the element store (compressed rows) from all their
// contributions at once, in time linear in the pedigree and elements.
void animal_nrm(int jj, int nanim);
void inbreed_xxlink(int jj, int nanim);
void check_sexcode(int idad, int imum, int jj, int ianim);
void animal_xlink(int jj, int nanim);
void write_pruned(int jj, int nan);
// release_store: releases the element store of a build.
void release_store();
}  // namespace nrm_inverse_detail

}  // namespace zl

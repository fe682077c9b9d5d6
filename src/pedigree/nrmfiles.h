// Files of relationship inverses: names, the relationship inverse file
// ("nrminvers1.bin") with its reuse test, the pruned pedigree file, and
// "inbreed.bin".
#pragma once

#include <cstdint>
#include <string>

#include "io/binfile.h"

namespace zl {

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

// nrm_effect_file: the relationship inverse file that random effect irand
// reads and its build writes: that of its matrix, except under PSEUDOFIX,
// where each effect's inverse carries its own pseudo-fixed animals and so
// has a file of its own ("nrminvers1_re2.bin": matrix 1, effect 2).  Such
// a file is never taken for the plain inverse of a later run either.
std::string nrm_effect_file(int irand);

// nrm_kind: the kind of inverse random effect irand gets in this run (from
// its covariance option, the sire-model and dosage settings).
std::int32_t nrm_kind(int irand);

// pedigree_checksum: 64-bit checksum of the pruned pedigree of matrix k
// (number of animals, identities, parents, and where given sexes,
// maternal grand-dams and predefined inbreeding coefficients; of a
// pre-processed pedigree also its inbreeding coefficients and
// Mendelian-sampling variances, which the inverse is built from).
std::uint64_t pedigree_checksum(int k);

// nrm_identity: the checksum the relationship inverse file of random
// effect irand carries: that of the pruned pedigree of its matrix, and
// under PSEUDOFIX (a file of the effect's own) also the effect's
// pseudo-fixed codes, the block's factor and the form of the inverse
// (given the fixed values), which its elements are built from.
std::uint64_t nrm_identity(int irand);

// write_nrm: writes the relationship inverse file of matrix irunno from
// the element store; sets nnginv(irand), detginv(irand).  A write that
// fails throws inverse_unwritable.
void write_nrm(io::BinWriter& out, int irand, int nan, int irunno);

// inverse_unwritable: the report of out, the relationship inverse file of
// matrix irunno, that could not be written (its cause from the writer),
// to throw: the error stop names the file, the cause and the matrix.
io::WriteFailed inverse_unwritable(const io::BinWriter& out, int irunno);

// check_nrmhead: whether the file open on in can be reused for matrix
// iirand as an inverse of the given kind and identity (nrm_identity of
// the effect): same number of animals, first and last identity, kind and
// identity, and every record readable.  nnrm and detl hold record 2
// whenever it could be read.
void check_nrmhead(bool& match, int iirand, std::int32_t kind, std::uint64_t ident, io::BinReader& in);

// Kind code of "inbreed.bin", written with its identity.
constexpr std::int32_t kCacheInbreed = 10;

// inbreed_identity: checksum of what the coefficients are computed from:
// the pruned pedigree of every relationship matrix and the kind of inverse
// each random effect takes of it (under PSEUDOFIX with its pseudo-fixed
// codes, nrm_identity).  Taken before gen_inverses renames the "SEX"
// effects.
std::uint64_t inbreed_identity();

// write_inbreed: writes "inbreed.bin" with identity ident when the
// coefficients of every matrix are set; false (nothing written) otherwise.
bool write_inbreed(std::uint64_t ident);

// inbreed_file: whether "inbreed.bin" holds the coefficients of this run's
// pedigrees (identity ident, every record whole, the closing checksum).
// With load the coefficients of each matrix whose inbrset is not set are
// taken from it when it does.
io::CacheState inbreed_file(std::uint64_t ident, bool load);

namespace nrm_inverse_detail {
// write_pruned: the pruned pedigree file of matrix jj with the inbreeding
// coefficients; a file that cannot be written stops the run.
void write_pruned(int jj, int nan);
}  // namespace nrm_inverse_detail

}  // namespace zl

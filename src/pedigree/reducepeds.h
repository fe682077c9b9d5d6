// Reduction of the pedigree to the animals linked to the data.
#pragma once

namespace zl {

// reducepeds: the stage.  Keeps the animals of the usable data records and
// their ancestors; when that leaves animals out, writes them to
// filenames.newpedfile and reads that file as the pedigree from then on
// (filenames.pedfile, with the user's file kept in pedfile_given for what
// the user reads), saying how many data animals had no line of their own.
// Reads options, model, mudmap, pedigreelist flags, the data and pedigree
// files; writes filenames.pedfile, pedfile_given and pedigreelist.pheadset.
// Stops for a pedigree fault, and for data whose usable records name no
// animal.
void reducepeds();

}  // namespace zl

// Case folders copied into a scratch folder and their files edited in
// place, for the table tests that build each row's run from the cases of
// tests/cases (compiled into the Release test build too: the standard
// library and test_files.h only).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_files.h"

namespace zl::testing_cases {

// The first occurrence of `from` in `file` becomes `to`.
struct Edit {
  std::string file, from, to;
};

// copy_cases: w made anew with the files of the case folders (or single
// files of them) named in `folders`, copied in order: a later file
// replaces an earlier one; a folder's "case.txt" is left out.
inline void copy_cases(const std::filesystem::path& w, const std::string& folders) {
  namespace fs = std::filesystem;
  fs::remove_all(w);
  fs::create_directories(w);
  std::istringstream names(folders);
  for (std::string n; names >> n;) {
    const fs::path src = fs::path(ZELMOR_CASES_DIR) / n;
    if (fs::is_directory(src)) {
      for (const auto& e : fs::directory_iterator(src))
        if (e.path().filename() != "case.txt")
          fs::copy(e.path(), w / e.path().filename(), fs::copy_options::overwrite_existing);
    } else {
      fs::copy(src, w / src.filename(), fs::copy_options::overwrite_existing);
    }
  }
}

// apply_edit: the edit made to its file in w; the position of the
// replacement in the edited text, std::string::npos (nothing changed) when
// the file lacks the text.  text: the file as edited.
inline std::size_t apply_edit(const std::filesystem::path& w, const Edit& e, std::string& text) {
  text = testing_files::slurp((w / e.file).string());
  const auto at = text.find(e.from);
  if (at == std::string::npos) return at;
  text.replace(at, e.from.size(), e.to);
  std::ofstream(w / e.file, std::ios::trunc | std::ios::binary) << text;
  return at;
}

}  // namespace zl::testing_cases

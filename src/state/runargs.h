// The command-line arguments and the bookkeeping of the option stage.
#pragma once

#include <string>
#include <vector>

namespace zl {

struct RunArgs {
  std::vector<std::string> args;     // command-line arguments, args[0] the first
  int argpos = -1;                   // position of the current argument; -1 for "RunOptions"
  int nargs = 0;                     // number of arguments once counted
  bool nomore = false;               // stop taking command-line arguments ("--inv")
  std::vector<std::string> sources;  // where every word came from, in order applied
  std::vector<std::string> replaced; // an algorithm the options chose that the model
                                     // replaced, with the reason ("CurrentOptions")
};

inline RunArgs runargs;

}  // namespace zl

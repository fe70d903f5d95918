/*
 * Reports a message, then ends the process.
 */
#include "chain/store/trie/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace corvex::trie {

void internalError(std::string_view message) {
  // The precision bounds the read, as a string_view may lack a terminator.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvex::trie

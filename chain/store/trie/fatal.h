// How the trie stops on a broken invariant: a node of an unknown kind, a hex key of odd
// length, an encoding failure, or a node database record that the database wrote itself
// and that no longer decodes. None of these can come from outside input through the
// public operations, so the process ends rather than carry on with a damaged trie.
#pragma once

#include <string_view>

namespace corvex::trie {

// Writes the message and a line break to standard error and aborts.
[[noreturn]] void internalError(std::string_view message);

}  // namespace corvex::trie

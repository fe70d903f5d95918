// The trie package's logger: the "store" module logger, shared by the trie, its node
// database and pruning.
//
// Thread safety: made on first use; any thread may log through it.
#pragma once

#include "chain/log/logger.h"

namespace corvex::trie {

const log::Entry& Logger();

}  // namespace corvex::trie

/*
 * Hands every caller the same logger entry, allocated once and never freed.
 */
#include "chain/store/trie/trie_log.h"

namespace corvex::trie {

const log::Entry& Logger() {
  static const log::Entry* e = new log::Entry(log::GetLoggerForModule("store"));
  return *e;
}

}  // namespace corvex::trie

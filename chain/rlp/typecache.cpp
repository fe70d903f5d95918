/*
 * Remembers which pairs of type and options have passed their check, and builds the error texts
 * for those that fail. CachedTypeInfo takes the lock and hands a miss to CachedTypeInfo1, whose
 * gen callback walks the element and field types by calling CachedTypeInfo1 again. One exclusive
 * lock thus covers a whole type tree; failures are returned but not kept.
 */
#include "chain/rlp/typecache.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace corvex::rlp::detail {
namespace {

struct KeyHash {
  // The options take part so that one type under tags 0 and 8 gets two hashes, h * 31 and h * 31 +
  // 8.
  size_t operator()(const TypeKey& k) const { return k.type.hash_code() * 31 + k.tags; }
};

struct Entry {
  bool finished = false;
  int made = 0;
};

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<TypeKey, std::unique_ptr<Entry>, KeyHash> map;
};

Cache& TheCache() {
  static Cache* c = new Cache();  // lives for the life of the process
  return *c;
}

}  // namespace

Status CachedTypeInfo(const TypeKey& key, GenFn gen) {
  Cache& c = TheCache();
  {
    std::shared_lock lock(c.mu);
    auto it = c.map.find(key);
    if (it != c.map.end() && it->second->finished) return {};
  }
  std::unique_lock lock(c.mu);
  // Another thread may have made the entry between the two locks; CachedTypeInfo1 looks again, so
  // gen does not run twice.
  return CachedTypeInfo1(key, gen);
}

Status CachedTypeInfo1(const TypeKey& key, GenFn gen) {
  Cache& c = TheCache();
  // Found: either finished, or being made further up this very walk (a type that
  // reaches itself); both are usable, the latter once the walk is done.
  if (c.map.count(key)) return {};
  auto [it, inserted] = c.map.emplace(key, std::make_unique<Entry>());
  // The walk may add entries and rehash the map, which invalidates the iterator but not the Entry
  // behind the unique_ptr; hence this pointer and the erase by key below.
  Entry* e = it->second.get();
  Status st = gen();
  if (!st) {
    c.map.erase(key);
    return st;
  }
  e->finished = true;
  e->made++;
  return {};
}

int TimesMade(const TypeKey& key) {
  Cache& c = TheCache();
  std::shared_lock lock(c.mu);
  auto it = c.map.find(key);
  return it == c.map.end() ? 0 : it->second->made;
}

Error NotSerializable(const std::string& type_name) {
  return Error(fmt::format("rlp: type {} is not RLP-serializable", type_name));
}

Error TailNotLast(const std::string& record, std::string_view field) {
  return Error(fmt::format(
      "rlp: invalid struct tag \"tail\" for {}.{} (must be on last field)", record, field));
}

Error TailNotSlice(const std::string& record, std::string_view field) {
  return Error(fmt::format(
      "rlp: invalid struct tag \"tail\" for {}.{} (field type is not slice)", record, field));
}

namespace {
// A quoted word for error texts: double quotes, with quotes, backslashes and control
// bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // ch is unsigned, so bytes from 0x80 up pass through unchanged instead of comparing as
        // negative; 0x01 becomes \x01.
        if (ch < 0x20 || ch == 0x7f)
          out += fmt::format("\\x{:02x}", ch);
        else
          out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}
}  // namespace

Error UnknownTag(std::string_view word, const std::string& record, std::string_view field) {
  return Error(fmt::format("rlp: unknown struct tag {} on {}.{}", Quote(word), record, field));
}

std::string Demangle(const std::type_info& ti) {
  int status = 0;
  // Given a null buffer, the call allocates its result with malloc, so the text is copied and then
  // freed. On failure the name is returned as ti.name() gives it.
  char* p = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && p) ? p : ti.name();
  std::free(p);
  return out;
}

}  // namespace corvex::rlp::detail

#include "worker/ruskel/common/defaults.h"

#include <algorithm>
#include <vector>

#include "chain/config/node_defaults.h"

namespace corvex::worker::ruskel::common {
namespace {

// The keys in which Ruskel differs from the chain node's table, as the worker shell sets
// the first four, and the keys only Ruskel has. Every other key, with its value, is the
// chain node's (chain/config/node_defaults.cpp), carried and read by nothing here.
const std::vector<Default>& Own() {
  static const auto* own = new std::vector<Default>{
      {"node.ensureSingleInstance", false},
      {"rpc.enabled", true},
      {"rpc.address", "127.0.0.1"},
      {"rpc.port", std::string(kRpcPort)},  // text, not a number
      {"url.workerAPIUrl", "http://localhost:7071"},
      {"data.path", ""},
      {"blender.path", ""},
      {"listener.port", "18877"},
      {"sentry.dsn", kDefaultSentryDsn},
  };
  return *own;
}

const Default* FindOwn(std::string_view key) {
  const auto& own = Own();
  auto it = std::find_if(own.begin(), own.end(), [&](const Default& d) { return d.key == key; });
  return it == own.end() ? nullptr : &*it;
}

// The chain node's table with Ruskel's values in place, then Ruskel's own keys.
const std::vector<Default>& Table() {
  static const auto* table = [] {
    auto* t = new std::vector<Default>;
    for (const auto& d : chainconfig::NodeDefaults()) {
      const Default* mine = FindOwn(d.key);
      t->push_back(mine ? *mine : Default{d.key, d.value});
    }
    for (const auto& d : Own()) {
      bool in_node_table =
          std::any_of(t->begin(), t->end(), [&](const Default& e) { return e.key == d.key; });
      if (!in_node_table) t->push_back(d);
    }
    return t;
  }();
  return *table;
}

}  // namespace

std::span<const Default> Defaults() { return Table(); }

void RegisterDefaults(config::Reader* reader) {
  for (const auto& d : Table()) reader->SetDefault(d.key, d.value);
}

}  // namespace corvex::worker::ruskel::common

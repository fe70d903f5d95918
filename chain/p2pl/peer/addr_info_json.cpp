/*
 * Turns an address record into JSON text and back. The writer assembles the object itself and uses
 * the library only to quote strings, while the reader walks a parsed tree and refuses the whole
 * record at the first bad part.
 */
#include "chain/p2pl/peer/addr_info_json.h"

#include <nlohmann/json.hpp>

namespace corvex::p2pl::peer {

std::string AddrInfoToJSON(const libp2p::AddrInfo& info) {
  // Written by hand so that the members keep their order.
  std::string out = "{\"Addrs\":";
  if (info.addrs.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < info.addrs.size(); ++i) {
      if (i) out += ",";
      out += nlohmann::json(info.addrs[i].ToString()).dump();
    }
    out += "]";
  }
  out += ",\"ID\":" + nlohmann::json(info.id.ToString()).dump() + "}";
  return out;
}

Expected<libp2p::AddrInfo> AddrInfoFromJSON(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // an error.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid address record JSON");
  libp2p::AddrInfo info;
  auto id = j.find("ID");
  if (id == j.end() || !id->is_string()) return Fail("address record without a peer ID");
  auto pid = libp2p::PeerId::Parse(id->get<std::string>());
  if (!pid) return Fail(pid.error());
  info.id = *pid;
  auto addrs = j.find("Addrs");
  // Absent and null both leave the list empty, so the text written for a record without addresses
  // reads back.
  if (addrs != j.end() && !addrs->is_null()) {
    if (!addrs->is_array()) return Fail("address record with invalid addresses");
    for (const auto& a : *addrs) {
      if (!a.is_string()) return Fail("address record with invalid addresses");
      auto ma = libp2p::Multiaddr::Parse(a.get<std::string>());
      if (!ma) return Fail(ma.error());
      info.addrs.push_back(*ma);
    }
  }
  return info;
}

}  // namespace corvex::p2pl::peer

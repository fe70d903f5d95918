/*
 * Holds the table of hostile peers and reads the two texts that tell which of them can run.
 * ParseProgramList maps a surface to its program's path, and ListedAttacks takes the attack names
 * from that program's help; both match the table's `surface` and `attack` by exact spelling.
 * Neither parser reports an error: malformed input just gives fewer entries.
 */
#include "tests/soak/hostile_kinds.h"

namespace corvex::soak {

const std::vector<HostileKind>& HostileKinds() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<HostileKind> kinds = {
      // The chain network's peer port.
      {"chain", "address-requests", Aim::kChainNode},
      {"chain", "impostor", Aim::kChainNode},
      {"chain", "unsolicited-replies", Aim::kChainNode},
      {"chain", "stalled-reader", Aim::kChainNode},
      {"chain", "forged-tip", Aim::kChainNode},
      {"chain", "forged-votes", Aim::kChainVoteRelay},
      // The relay overlay.
      {"overlay", "lying-ihave", Aim::kViewerOverlay},
      {"overlay", "forged-seqno", Aim::kViewerOverlay},
      {"overlay", "graft-amplification", Aim::kOwnerOverlay},
      {"overlay", "topic-flood", Aim::kViewerOverlay},
      // The libp2p host under the overlay.
      {"host", "unnegotiated-streams", Aim::kViewerOverlay},
      // The publisher's local ingest.
      {"media", "trickle", Aim::kRtmpIngest},
      // The JSON-RPC ports.
      {"rpc", "idlers", Aim::kRpcPort},
      {"rpc", "batches", Aim::kRpcPort},
  };
  return kinds;
}

std::map<std::string, std::string> ParseProgramList(std::string_view list) {
  std::map<std::string, std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t eq = entry.find('=');
    // Skips an entry with no '=', an empty surface or an empty path. A surface given twice keeps
    // its last path.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == entry.size()) continue;
    out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> ListedAttacks(std::string_view help) {
  std::vector<std::string> out;
  size_t at = help.find("Attacks:\n");
  if (at == std::string_view::npos) return out;
  // 9 is the length of the heading with its newline.
  help = help.substr(at + 9);
  while (!help.empty()) {
    size_t end = help.find('\n');
    std::string_view line = help.substr(0, end);
    help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
    // "  name: what it does"; the list ends at the first line of another form.
    if (line.size() < 3 || line.substr(0, 2) != "  " || line[2] == ' ') break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    // For "  impostor: x" the colon is at 10, so 8 characters from index 2 give "impostor".
    out.emplace_back(line.substr(2, colon - 2));
  }
  return out;
}

}  // namespace corvex::soak

// The hostile peers the soak runs, each a minute, through the programs of tests/hostile
// (hostile_<surface> --attack NAME --target HOST:PORT --seconds N [flags]): which program,
// which attack, and at what the attack aims. Each kind is named "<surface>/<attack>".
//
// A kind runs when its program is built and lists its attack in --help; otherwise the soak
// says why it left the kind out.
//
// Thread safety: constant tables and plain functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::soak {

// What an attack aims at; the soak turns it into an address (and a namespace to run in).
enum class Aim {
  kChainNode,       // a chain node's peer port, from a namespace of the attacker's own
  kChainVoteRelay,  // the chain node that relays the other node's votes (chain-a)
  kRpcPort,         // a JSON-RPC port: a chain node's (remote) or a flarn program's (local)
  kRtmpIngest,      // the publisher's RTMP listener, from inside its namespace
  kViewerOverlay,   // a viewer's libp2p port, from a namespace of the attacker's own
  kOwnerOverlay,    // the publisher's libp2p port, likewise
};

struct HostileKind {
  std::string surface;
  std::string attack;
  Aim aim;
  std::string name() const { return surface + "/" + attack; }
};

// Every kind the soak knows, in no particular order (the schedule draws the order).
const std::vector<HostileKind>& HostileKinds();

// The programs the build made, from a list "surface=path,surface=path".
std::map<std::string, std::string> ParseProgramList(std::string_view list);

// The attack names a program's --help lists under "Attacks:" ("  NAME: help" lines).
std::vector<std::string> ListedAttacks(std::string_view help);

}  // namespace corvex::soak

// Helpers for the libp2p peer tests: deterministic peer IDs and address records, and a
// LevelDB store in a temporary folder.
#pragma once

#include <leveldb/db.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/libp2p/addr_info.h"
#include "platform/libp2p/crypto/keys.h"
#include "platform/testkit/testkit.h"

namespace corvex::p2pl::peer::testutil {

inline libp2p::PeerId TestPeerID(uint8_t n) {
  std::vector<uint8_t> seed(32, n);
  auto key = libp2p::crypto::PrivateKey::Ed25519FromSeed(seed);
  return libp2p::PeerId::FromPublicKey(key->public_key());
}

inline libp2p::AddrInfo TestAddrInfo(uint8_t n) {
  libp2p::AddrInfo info;
  info.id = TestPeerID(n);
  info.addrs.push_back(*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(4000 + n)));
  return info;
}

inline std::shared_ptr<leveldb::DB> OpenDB(const testkit::TempDir& dir) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(options, dir.str() + "/peers", &db);
  return st.ok() ? std::shared_ptr<leveldb::DB>(db) : nullptr;
}

}  // namespace corvex::p2pl::peer::testutil

// The node's peer-to-peer identity: a 2048-bit RSA key in the file "key" of the
// configuration folder.
//
// File format: the marshalled private key of the peer-to-peer stack (keys.h), that is a
// protobuf message of two fields:
//   08 00               field 1, the key type: RSA (0)
//   12 <len> <der>      field 2, the PKCS #1 DER RSAPrivateKey
// The file has mode 0600 and its folder 0700. The base58 text of the peer ID derived from
// the key is the node's network ID.
//
// A new key is made only when the file does not exist, and written through a temporary
// file in the same folder and a rename, so that the file is never seen half written. Any
// other failure to read it (no permission, an I/O error, a folder in its place), or content
// that is not a marshalled private key, is an error, and the file is left exactly as it
// was: a node never loses the identity its peers know it by because of a passing fault.
//
// Thread safety: call on the start-up thread, before other threads use G().
#pragma once

#include <filesystem>

#include "platform/error/error.h"
#include "platform/libp2p/crypto/keys.h"

namespace corvex::relay::cmd {

inline constexpr const char* kKeyFileName = "key";
inline constexpr int kIdentityKeyBits = 2048;

// Reads "key" in `folder`, or, when it does not exist, creates the folder (and its
// parents, 0700), a new key and the file (0600).
Expected<libp2p::crypto::PrivateKey> ReadOrCreateKeyFile(const std::filesystem::path& folder);

// ReadOrCreateKeyFile, then the key into G().PrivKey. A failure is written as a
// panic-level line on the "Cmd" logger, which ends the program.
void loadOrCreateKey(const std::filesystem::path& folder);

}  // namespace corvex::relay::cmd

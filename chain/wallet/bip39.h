// BIP-39 mnemonics over the English word list: entropy to words, the decoder's
// acceptance test, and the seed.
//
// A mnemonic is accepted when, split at runs of white space (ASCII and the Unicode space
// characters), it has 12, 15, 18, 21 or 24 words, each of the English list, whose 11-bit
// values carry entropy followed by the right SHA-256 checksum bits.
//
// The seed is PBKDF2 with HMAC-SHA-512 over the text exactly as given (no normalisation
// of case or white space), salt "mnemonic" + passphrase, 2048 iterations, 64 bytes.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corvex::wallet {

inline constexpr size_t kSeedSize = 64;
using Seed = std::array<uint8_t, kSeedSize>;

const std::array<std::string_view, 2048>& EnglishWordList();

// The words of 16, 20, 24, 28 or 32 bytes of entropy, joined by single spaces.
Expected<std::string> EntropyToMnemonic(std::span<const uint8_t> entropy);
bool IsMnemonicValid(std::string_view text);
Expected<Seed> MnemonicToSeed(std::string_view mnemonic, std::string_view passphrase);

}  // namespace corvex::wallet

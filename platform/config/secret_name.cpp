/*
 * Judges by the name alone whether a value must be hidden, searching without regard to case and
 * discounting public keys first.
 */
#include "platform/config/secret_name.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace corvex::config {

namespace {

// Only `hay` is folded, so `needle` must be given in lower case.
bool ContainsFolded(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != hay.end();
}

// The name in lower case without the punctuation that joins its words, every public key
// taken out.
std::string WithoutPublicKeys(std::string_view name) {
  std::string s;
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Erasing rather than accepting the name keeps other keys visible: "pubKeyAndPrivKey" becomes
  // "andprivkey", which still contains "key".
  for (std::string_view pub : {"publickey", "pubkey"}) {
    for (size_t at; (at = s.find(pub)) != std::string::npos;) s.erase(at, pub.size());
  }
  return s;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  return ContainsFolded(name, "password") || ContainsFolded(name, "mnemonic") ||
         WithoutPublicKeys(name).find("key") != std::string::npos;
}

}  // namespace corvex::config

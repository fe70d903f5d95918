#include "platform/config/secret_name.h"

#include <algorithm>
#include <cctype>

namespace corvex::config {

namespace {

bool ContainsFolded(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != hay.end();
}

}  // namespace

bool IsSecretName(std::string_view name) {
  return ContainsFolded(name, "password") || ContainsFolded(name, "mnemonic") ||
         ContainsFolded(name, "key");
}

}  // namespace corvex::config

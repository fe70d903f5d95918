#include "platform/secret/secret_string.h"

#include <openssl/crypto.h>

namespace corvex::secret {

void Wipe(std::string& s) {
  // The whole capacity: a text that shrank leaves its old bytes behind its end.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace corvex::secret

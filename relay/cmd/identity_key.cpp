#include "relay/cmd/identity_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "chain/wallet/softwallet/keystore/keystore.h"
#include "relay/common/global.h"
#include "relay/common/logger.h"

namespace corvex::relay::cmd {

namespace {

const common::Logger& IdentityLog() {
  static const common::Logger log("Cmd");
  return log;
}

std::string ErrnoText(const std::string& what, const std::filesystem::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

// The whole file, or the errno of the failure (ENOENT when it does not exist).
Expected<std::vector<uint8_t>> ReadWhole(const std::filesystem::path& p, int* err) {
  *err = 0;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return Fail(ErrnoText("open", p, *err));
  }
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return Fail(ErrnoText("read", p, *err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

Expected<libp2p::crypto::PrivateKey> ReadOrCreateKeyFile(const std::filesystem::path& folder) {
  const auto path = folder / kKeyFileName;
  int err = 0;
  auto bytes = ReadWhole(path, &err);
  if (bytes) {
    auto key = libp2p::crypto::PrivateKey::Unmarshal(*bytes);
    if (!key)
      return Fail(
          Error::Wrap(key.error(), "key file " + path.string() + ": " + key.error().message()));
    return key;
  }
  if (err != ENOENT) return Fail(bytes.error());

  auto key = libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kRsa, kIdentityKeyBits);
  if (!key) return Fail(key.error());
  // Through a temporary file and a rename, as the wallet's key files (which also makes the
  // folder and its parents, 0700): a program killed while writing leaves no file, or the
  // whole one, under the name every start reads.
  const auto marshalled = key->Marshal();
  if (auto st = keystore::WriteKeyFile(
          path.string(),
          std::string_view(reinterpret_cast<const char*>(marshalled.data()), marshalled.size()));
      !st)
    return Fail(st.error());
  return key;
}

void loadOrCreateKey(const std::filesystem::path& folder) {
  auto key = ReadOrCreateKeyFile(folder);
  if (!key) IdentityLog().Panic(key.error().message());
  common::G().PrivKey = std::move(*key);
}

}  // namespace corvex::relay::cmd

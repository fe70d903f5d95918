#include "relay/cmd/identity_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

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

Status WriteKeyFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoText("open", p, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoText("write", p, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoText("sync", p, err));
  }
  if (::close(fd) != 0) return Fail(ErrnoText("close", p, errno));
  return {};
}

// Creates the folder and any missing parents with mode 0700; failures are left for the
// write of the file to report.
void MakeFolders(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (at.empty() || at == at.root_path()) continue;
    ::mkdir(at.c_str(), 0700);
  }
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

  MakeFolders(folder);
  auto key = libp2p::crypto::PrivateKey::Generate(libp2p::crypto::KeyType::kRsa, kIdentityKeyBits);
  if (!key) return Fail(key.error());
  if (auto st = WriteKeyFile(path, key->Marshal()); !st) return Fail(st.error());
  return key;
}

void loadOrCreateKey(const std::filesystem::path& folder) {
  auto key = ReadOrCreateKeyFile(folder);
  if (!key) IdentityLog().Panic(key.error().message());
  common::G().PrivKey = std::move(*key);
}

}  // namespace corvex::relay::cmd

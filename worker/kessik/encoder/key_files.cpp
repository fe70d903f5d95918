/*
 * Checks a content key from the service and writes it as the two files the encoder reads. The
 * video ID, the IV and the key are all checked before the first file is opened, so a refused key
 * leaves the folder as it was. The key file is written before the key-info file that refers to it.
 * A write that fails midway can leave a partial file behind, and removing it is up to the caller.
 */
#include "worker/kessik/encoder/key_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "chain/common/hex.h"
#include "platform/text/hex.h"

namespace corvex::worker::kessik::encoder {
namespace {

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (text::HexNibble(c) < 0) return false;
  }
  return true;
}

// Two digits make one byte, high half first: "a5" gives 10 << 4 | 5 = 165. The checks come first
// because HexNibble is negative for anything but a hex digit.
Expected<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  if (!IsHex(s)) return Fail("encoding/hex: invalid byte in key");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(text::HexNibble(s[2 * i]) << 4 | text::HexNibble(s[2 * i + 1]));
  }
  return out;
}

// Creates or truncates `path` with `mode` (with exact_mode, also when it existed with another
// mode, and whatever the umask), writes
// `data` and, when asked, flushes it to disk.
Status WriteWhole(const std::string& path, std::string_view data, mode_t mode, bool exact_mode,
                  bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    // The message is built before the close, which could overwrite errno.
    std::string msg = std::string(what) + " " + path + ": " + std::strerror(errno);
    ::close(fd);
    return Fail(msg);
  };
  // The mode given to open is cut by the umask and ignored for an existing file. Setting it here,
  // before any byte is written, means the key is never stored under a wider mode.
  if (exact_mode && ::fchmod(fd, mode) != 0) return fail("chmod");
  size_t done = 0;
  // A single write may take only part of the data or be interrupted by a signal, so it goes on
  // from what was done.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return Fail("close " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

Expected<KeyFiles> WriteKeyFiles(const std::string& upload_folder, const client::DRMKey& key,
                                 const std::string& dispatcher_url) {
  if (key.VideoID.find_first_of("\r\n") != std::string::npos)
    return Fail("content key: video ID holds a line break");
  std::string_view iv = key.IV;
  // The prefix is dropped only for the check; the key-info file gets the IV as the service sent
  // it.
  if (iv.size() >= 2 && iv[0] == '0' && (iv[1] == 'x' || iv[1] == 'X')) iv.remove_prefix(2);
  if (!IsHex(iv)) return Fail("content key: IV is not hexadecimal");
  auto raw = DecodeHex(key.Key);
  if (!raw) return Fail(raw.error());

  KeyFiles files{upload_folder + "/key", upload_folder + "/keyinfo"};
  std::string_view bytes(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (auto st = WriteWhole(files.key_path, bytes, 0600, true, false); !st) return Fail(st.error());
  // Nothing is put between the dispatcher address and "key/", so the address must end in a slash.
  std::string info =
      dispatcher_url + "key/" + key.VideoID + "\n" + files.key_path + "\n" + key.IV + "\n";
  if (auto st = WriteWhole(files.keyinfo_path, info, 0666, false, true); !st)
    return Fail(st.error());
  return files;
}

}  // namespace corvex::worker::kessik::encoder

/*
 * Encrypts private keys into version 3 key-file JSON, decrypts them, and keeps the files in one
 * folder under names made from their addresses. Storing runs from EncryptKey to WriteKeyFile,
 * which goes through a temporary file and a rename. Loading runs from ReadRegularFile to
 * DecryptKey, after which the address found is compared with the one asked for. A
 * KeystoreEncrypted comes from New, which prepares and checks the folder that the other methods
 * use. Listing and writing are tied by the temporary name: the listing skips what an interrupted
 * write leaves behind.
 */
#include "chain/wallet/softwallet/keystore/keystore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "chain/common/hex.h"
#include "chain/crypto/cipher/aes_ctr.h"
#include "chain/crypto/keys/keccak.h"
#include "platform/error/fatal.h"
#include "platform/files/make_dirs.h"
#include "platform/kdf/kdf.h"
#include "platform/random/random.h"

namespace corvex::keystore {

const Error ErrDecrypt("could not decrypt key with given password");

namespace fs = std::filesystem;
using Buf = std::vector<uint8_t>;
using crypto::secp256k1::SecureZero;

namespace {

constexpr int kScryptR = 8;
constexpr int kDKLen = 32;

// Decodes hex in either letter case. An odd length is an error, an empty string gives an empty
// buffer, and the message for bad input names the first bad character.
Expected<Buf> HexDecode(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2) return Fail("encoding/hex: odd length hex string");
  Buf out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[2 * i] : s[2 * i + 1];
      return Fail(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'",
                              static_cast<unsigned char>(bad), bad));
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Expected<Buf> Scrypt(std::string_view password, std::span<const uint8_t> salt, uint64_t n,
                     uint64_t r, uint64_t p, size_t dklen) {
  return kdf::Scrypt(kdf::Bytes(password), salt, n, r, p, dklen);
}

// Salt and IV depend on these bytes, so a failed read goes to Fatal instead of back to the caller.
void ReadRandom(std::span<uint8_t> out) {
  if (auto st = SystemRandom().Read(out); !st) {
    Fatal("reading from crypto/rand failed: " + st.error().message());
  }
}

// The member of a JSON object whose name matches key in any letter case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact name wins; the search for another letter case runs only when it is absent, and then
  // the first match in the object's order counts.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

Expected<std::string> Text(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = Member(obj, key);
  if (!m || !m->is_string()) return Fail(fmt::format("keystore: \"{}\" must be a string", key));
  return m->get<std::string>();
}

// A JSON number taken as an integer: a fraction is cut off.
Expected<int64_t> Number(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = Member(obj, key);
  if (!m || !m->is_number()) return Fail(fmt::format("keystore: \"{}\" must be a number", key));
  // Read as a double, then bounded: 9.0e15 lies below 2^53 (about 9.007e15), so whole numbers in
  // range are held exactly and the cast cannot overflow. A value of 3.7 becomes 3.
  double v = m->get<double>();
  if (!std::isfinite(v) || v < 0 || v > 9.0e15) {
    return Fail(fmt::format("keystore: \"{}\" is out of range", key));
  }
  return static_cast<int64_t>(v);
}

// Derives the key bytes with the function and parameters the file itself names. Salt and dklen
// serve both functions; n, r and p belong to scrypt, c and prf to PBKDF2.
Expected<Buf> GetKDFKey(const nlohmann::json& crypto, std::string_view password) {
  const nlohmann::json* params = Member(crypto, "kdfparams");
  if (!params || !params->is_object()) return Fail("keystore: \"kdfparams\" must be an object");
  auto salt_hex = Text(*params, "salt");
  if (!salt_hex) return Fail(salt_hex.error());
  auto salt = HexDecode(*salt_hex);
  if (!salt) return Fail(salt.error());
  auto dklen = Number(*params, "dklen");
  if (!dklen) return Fail(dklen.error());
  // Below 32 bytes there is no MAC key half; above, the extra bytes are never used, and a
  // huge length would only make the derivation run long.
  if (*dklen < 32) return Fail("keystore: \"dklen\" must be at least 32");
  if (*dklen > 1024) return Fail("keystore: \"dklen\" must be at most 1024");
  auto kdf = Text(crypto, "kdf");
  if (!kdf) return Fail(kdf.error());
  if (*kdf == "scrypt") {
    auto n = Number(*params, "n");
    auto r = Number(*params, "r");
    auto p = Number(*params, "p");
    if (!n) return Fail(n.error());
    if (!r) return Fail(r.error());
    if (!p) return Fail(p.error());
    return Scrypt(password, *salt, *n, *r, *p, *dklen);
  }
  if (*kdf == "pbkdf2") {
    auto c = Number(*params, "c");
    if (!c) return Fail(c.error());
    auto prf = Text(*params, "prf");
    if (!prf) return Fail(prf.error());
    if (*prf != "hmac-sha256") return Fail(fmt::format("Unsupported PBKDF2 PRF: {}", *prf));
    return kdf::Pbkdf2Sha256(kdf::Bytes(password), *salt, *c, *dklen);
  }
  return Fail(fmt::format("Unsupported KDF: {}", *kdf));
}

// Text that is not a UUID gives no value instead of an error, so a key file with a bad id still
// opens.
std::optional<std::array<uint8_t, 16>> ParseUuid(const std::string& s) {
  uuid_t u;
  if (uuid_parse(s.c_str(), u) != 0) return std::nullopt;
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), u, 16);
  return out;
}

// The three spellings under which a key file may lie: 0 is all lower case, 1 is the mixed case
// that Hex gives, 2 is all upper case. The substr drops the leading 0x.
std::string GetFilePath(const std::string& dir, const common::Address& addr, int form) {
  std::string name = addr.Hex().substr(2);
  if (form == 0) std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  if (form == 2) std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  return dir + "/" + name;
}

// Must be called right after the failed call, before anything such as close can change errno.
Error Errno(const std::string& op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// The parse error of a key file, naming the place but not quoting the text read there:
// the error may be logged, and a key file's contents are not for logs.
Error ParseError(const nlohmann::json::parse_error& e) {
  // The library's text begins with a bracketed tag such as "[json.exception.parse_error.101] ",
  // which is cut off, and may go on with "; last read:" and a quote of the input, which is cut off
  // too.
  std::string text = e.what();
  if (size_t p = text.find("] "); text.rfind("[json.exception.", 0) == 0 && p != text.npos) {
    text.erase(0, p + 2);
  }
  if (size_t p = text.find("; last read:"); p != text.npos) text.erase(p);
  return Error("keystore: " + text);
}

// The whole of a regular file; anything else under the name (a folder, a device) is an
// error, as if it could not be read. The open does not wait on a FIFO.
Expected<std::string> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errno("open", path));
  struct stat st;
  // fstat asks about the file already opened, so the name cannot come to mean another file between
  // this test and the read.
  if (::fstat(fd, &st) != 0) {
    Error e = Errno("read", path);
    ::close(fd);
    return Fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("read {}: {}", path,
                            S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
  }
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Errno("read", path);
      ::close(fd);
      std::fill(data.begin(), data.end(), '\0');
      return Fail(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  SecureZero(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  ::close(fd);
  return data;
}

}  // namespace

std::string UuidString(const std::array<uint8_t, 16>& id) {
  char out[37];
  uuid_unparse_lower(id.data(), out);
  return out;
}

// Joins a private key with its address and a random UUID. Without random bytes the Id stays unset,
// since the key does not depend on it, and EncryptKey then writes an empty id.
Key NewKey(const crypto::PrivateKey& key) {
  Key k;
  std::array<uint8_t, 16> id;
  if (SystemRandom().Read(id)) {
    id[6] = (id[6] & 0x0f) | 0x40;  // version 4
    id[8] = (id[8] & 0x3f) | 0x80;  // RFC 4122 variant
    k.Id = id;
  }
  k.Address = key.PublicKey().Address();
  k.PrivateKey = key;
  return k;
}

// A fresh salt and scrypt give 32 bytes, of which the first 16 encrypt the key and the last 16 key
// the MAC over the ciphertext. Salt and IV are drawn anew on each call. The kdfparams must record
// the values used here, because GetKDFKey reads them back to repeat the derivation.
Expected<std::string> EncryptKey(const Key& key, std::string_view password, int scryptN,
                                 int scryptP) {
  Buf salt(32);
  ReadRandom(salt);
  auto dk = Scrypt(password, salt, scryptN, kScryptR, scryptP, kDKLen);
  if (!dk) return Fail(dk.error());
  Buf secret = key.PrivateKey.ToBytes();
  if (secret.size() != 32) {
    SecureZero(*dk);
    return Fail("keystore: no private key to encrypt");
  }
  Buf iv(16);
  ReadRandom(iv);
  auto ct = crypto::AesCtrXor(std::span(*dk).first(16), iv, secret);
  SecureZero(secret);
  if (!ct) {
    SecureZero(*dk);
    return Fail(ct.error());
  }
  common::Hash mac = crypto::Keccak256(std::span(*dk).subspan(16, 16), *ct);
  SecureZero(*dk);

  nlohmann::ordered_json kdfparams;
  kdfparams["dklen"] = kDKLen;
  kdfparams["n"] = scryptN;
  kdfparams["p"] = scryptP;
  kdfparams["r"] = kScryptR;
  kdfparams["salt"] = common::Bytes2Hex(salt);
  nlohmann::ordered_json crypto;
  crypto["cipher"] = "aes-128-ctr";
  crypto["ciphertext"] = common::Bytes2Hex(*ct);
  crypto["cipherparams"] = {{"iv", common::Bytes2Hex(iv)}};
  crypto["kdf"] = "scrypt";
  crypto["kdfparams"] = kdfparams;
  crypto["mac"] = common::Bytes2Hex(mac);
  nlohmann::ordered_json out;
  out["address"] = common::Bytes2Hex(key.Address);
  out["crypto"] = crypto;
  out["id"] = key.Id ? UuidString(*key.Id) : "";
  out["version"] = 3;
  return out.dump();
}

// Checks the form, derives, compares the MAC, then decrypts. In this order a wrong version, cipher
// or IV length fails before the slow derivation, and a wrong password fails before any decryption.
// The address in the result comes from the decrypted key; the file's own address member is not
// read.
Expected<Key> DecryptKey(std::string_view json, std::string_view password) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(ParseError(e));
  } catch (const nlohmann::json::exception&) {
    // A number beyond the range of a double, for one.
    return Fail("keystore: the key file holds a value out of range");
  }
  if (!doc.is_object()) return Fail("keystore: the key file is not a JSON object");
  // A missing (or null) version reads as 0 and a missing cipher as the empty text, so
  // both fail with the texts that name them. A version is a whole number: 3.5 is not 3.
  const nlohmann::json* version = Member(doc, "version");
  if (version && !version->is_null() && !version->is_number()) {
    return Fail("keystore: \"version\" must be a number");
  }
  if (!version || version->is_null()) return Fail("Version 0 not supported");
  // The integer test comes first, so 3.0 is refused along with 3.5 and get does not cut a fraction
  // off.
  if (!version->is_number_integer() || version->get<int64_t>() != 3) {
    return Fail(fmt::format("Version {} not supported", version->dump()));
  }
  const nlohmann::json* crypto = Member(doc, "crypto");
  if (!crypto || !crypto->is_object()) return Fail("keystore: \"crypto\" must be an object");
  std::string cipher;
  if (const nlohmann::json* c = Member(*crypto, "cipher"); c && !c->is_null()) {
    if (!c->is_string()) return Fail("keystore: \"cipher\" must be a string");
    cipher = c->get<std::string>();
  }
  if (cipher != "aes-128-ctr") return Fail(fmt::format("Cipher not supported: {}", cipher));
  Key key;
  // The id is optional: a missing, non-text or malformed one leaves Id unset.
  if (auto id = Text(doc, "id")) key.Id = ParseUuid(*id);

  auto mac_hex = Text(*crypto, "mac");
  if (!mac_hex) return Fail(mac_hex.error());
  auto mac = HexDecode(*mac_hex);
  if (!mac) return Fail(mac.error());
  const nlohmann::json* cp = Member(*crypto, "cipherparams");
  if (!cp) return Fail("keystore: \"cipherparams\" must be an object");
  auto iv_hex = Text(*cp, "iv");
  if (!iv_hex) return Fail(iv_hex.error());
  auto iv = HexDecode(*iv_hex);
  if (!iv) return Fail(iv.error());
  auto ct_hex = Text(*crypto, "ciphertext");
  if (!ct_hex) return Fail(ct_hex.error());
  auto ct = HexDecode(*ct_hex);
  if (!ct) return Fail(ct.error());
  if (iv->size() != 16) return Fail("keystore: the IV must be 16 bytes");

  auto dk = GetKDFKey(*crypto, password);
  if (!dk) return Fail(dk.error());
  common::Hash calc = crypto::Keccak256(std::span(*dk).subspan(16, 16), *ct);
  // Constant time, so that a timing probe learns nothing of the expected MAC.
  if (mac->size() != calc.size() || CRYPTO_memcmp(mac->data(), calc.data(), calc.size()) != 0) {
    SecureZero(*dk);
    return Fail(ErrDecrypt);
  }
  auto plain = crypto::AesCtrXor(std::span(*dk).first(16), *iv, *ct);
  SecureZero(*dk);
  if (!plain) return Fail(plain.error());
  key.PrivateKey = crypto::PrivateKeyFromBytesUnsafe(*plain);
  SecureZero(*plain);
  // The MAC vouches for the password and the ciphertext, not for what was encrypted, so bytes that
  // do not form a key are caught here.
  if (key.PrivateKey.IsEmpty()) return Fail("keystore: the decrypted key is not a valid key");
  key.Address = key.PrivateKey.PublicKey().Address();
  return key;
}

// Makes the folder root/encrypted if needed and gives a store only when its mode is exactly 0700.
// scryptN and scryptP apply to keys stored later; reading takes the cost from the key file.
Expected<KeystoreEncrypted> KeystoreEncrypted::New(const std::string& root, int scryptN,
                                                   int scryptP) {
  KeystoreEncrypted ks;
  ks.keysDirPath_ = root + "/encrypted";
  ks.scryptN_ = scryptN;
  ks.scryptP_ = scryptP;
  if (auto made = files::MakeDirs(ks.keysDirPath_, 0700); !made) return Fail(made.error());
  ::chmod(ks.keysDirPath_.c_str(), 0700);  // its result is judged by the check below
  struct stat st;
  // lstat does not follow a symbolic link, so a link under this name fails the folder test.
  if (::lstat(ks.keysDirPath_.c_str(), &st) != 0) return Fail(Errno("lstat", ks.keysDirPath_));
  if ((st.st_mode & 0777) != 0700 || !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("{} must have permission set to 0700", ks.keysDirPath_));
  }
  return ks;
}

Expected<std::vector<common::Address>> KeystoreEncrypted::ListKeyAddresses() const {
  return ListKeyFolder(keysDirPath_);
}

namespace {
// The temporary file of a key write is "." + the key file's name + kKeyWriteTmp + digits.
constexpr std::string_view kKeyWriteTmp = ".tmp";
}  // namespace

// Tells leftovers of WriteKeyFile from key files. The shortest match looks like ".a.tmp0": a dot,
// one character of name, ".tmp" and one digit, 7 characters in all. Digits are stripped from the
// end and ".tmp" must stand right before them.
bool IsKeyWriteTemporary(std::string_view name) {
  if (name.size() < 1 + 1 + kKeyWriteTmp.size() + 1 || name.front() != '.') return false;
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == name.size() || digits < 1 + 1 + kKeyWriteTmp.size()) return false;
  return name.substr(digits - kKeyWriteTmp.size(), kKeyWriteTmp.size()) == kKeyWriteTmp;
}

// Sorts by file name, since a folder is listed in no fixed order. A folder that cannot be opened
// gives an empty list, and an error midway ends the list there; neither is reported.
std::vector<common::Address> ListKeyFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsKeyWriteTemporary(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<common::Address> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(common::HexToAddress(n));
  return out;
}

// Takes the first of the three name spellings that reads as a regular file; when none does, the
// error of the last try is returned. A file that reads but does not decrypt ends the search.
Expected<Key> KeystoreEncrypted::GetKey(const common::Address& addr,
                                        std::string_view password) const {
  std::string data;
  Error last;
  bool found = false;
  for (int form = 0; form < 3 && !found; form++) {
    // Only a regular file counts: a folder under one name must not hide a file under the
    // next.
    auto read = ReadRegularFile(GetFilePath(keysDirPath_, addr, form));
    if (!read) {
      last = read.error();
      continue;
    }
    data = std::move(*read);
    found = true;
  }
  if (!found) return Fail(last);
  auto key = DecryptKey(data, password);
  std::fill(data.begin(), data.end(), '\0');
  if (!key) return Fail(key.error());
  // A file renamed or copied to another address still decrypts but holds another key, which shows
  // only here.
  if (key->Address != addr) {
    return Fail(fmt::format("key content mismatch: have account {}, want {}",
                            common::Bytes2Hex(key->Address), common::Bytes2Hex(addr)));
  }
  return key;
}

// Uses form 1 of the name, which GetKey tries second; a file already under that name is replaced.
Status KeystoreEncrypted::StoreKey(const Key& key, std::string_view password) const {
  auto json = EncryptKey(key, password, scryptN_, scryptP_);
  if (!json) return Fail(json.error());
  return WriteKeyFile(GetFilePath(keysDirPath_, key.Address, 1), *json);
}

// Writes the data beside the target and renames it into place, so a reader finds either the old
// file or the whole new one. The folder is synced last so that the new name also reaches the disk.
Status WriteKeyFile(const std::string& path, std::string_view data) {
  fs::path p(path);
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  // Folders made here are 0700; one that exists keeps its mode.
  if (auto made = files::MakeDirs(dir.string(), 0700); !made) return Fail(made.error());

  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; tries++) {
    // In the same folder because rename cannot cross file systems, and in the pattern that
    // IsKeyWriteTemporary knows.
    tmp = (dir / ("." + p.filename().string() + std::string(kKeyWriteTmp) + std::to_string(rd())))
              .string();
    // O_EXCL makes the open fail when the name is taken, so a file of another writer is not
    // reused; that failure alone leads to another try.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Errno("open", tmp));
  }
  if (fd < 0) return Fail(Errno("open", tmp));
  // The error is built first, since close and unlink may change errno.
  auto abandon = [&](const std::string& op) -> Status {
    Error e = Errno(op, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(e);
  };
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked, so the offset moves on by what was taken.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("write");
    off += static_cast<size_t>(n);
  }
  // The key file is the node's identity: it must be on disk before the new name points
  // at it, or a crash could leave an empty file under the final name.
  if (::fsync(fd) != 0) return abandon("fsync");
  // The descriptor must not be closed a second time, so this path does not use abandon.
  if (::close(fd) != 0) {
    Error e = Errno("close", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Errno("rename", tmp));
  // Best effort: the file is already in place, so a folder that cannot be opened or synced does
  // not turn the write into a failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace corvex::keystore

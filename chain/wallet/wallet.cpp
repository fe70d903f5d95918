/*
 * Keeps one mnemonic and a password record in the database, and derives the account's address,
 * signatures and key files from them. The mnemonic may be missing, plain or sealed under the
 * password; the password record may be missing, plain or a verifier. Calls that may rewrite the
 * records hold mu_ and go through LoadAddressLocked, UnlockLocked or WriteSealed, which bring
 * older forms to the sealed one on the way. A wrong password goes back to the caller as an error,
 * while failed reads and derivations end in Die.
 */
#include "chain/wallet/wallet.h"

#include <openssl/crypto.h>

#include <array>

#include "chain/log/logger.h"
#include "chain/wallet/bip39.h"
#include "chain/wallet/key_derivation.h"
#include "chain/wallet/mnemonic_record.h"
#include "chain/wallet/softwallet/keystore/keystore.h"

namespace corvex::wallet {

const Error ErrInvalidMnemonic("Invalid mnemonic");
const Error ErrOldPasswordIncorrect("Old password is incorrect");
const Error ErrPasswordMismatch("Password doesn't match");

namespace {

// A view of the text's own bytes, not a copy: the text must outlive every use of the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const log::Entry& Logger() {
  static const log::Entry entry = log::Standard().WithField("prefix", "wallet");
  return entry;
}

// Wipes a text that held a secret when it goes.
struct Wipe {
  // Held by reference, so the wipe covers whatever the string contains at the end of the scope,
  // including a mnemonic assigned later. Declare it after the string it guards.
  std::string& s;
  // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
  // optimised away.
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

Wallet::Wallet(database::Database* db, Options options) : db_(db), options_(std::move(options)) {}

// Callers go straight on to use the failed result, so they count on this not returning. The
// optional hook gets the message before the logger does.
void Wallet::Die(const std::string& message) {
  if (options_.fatal) options_.fatal(message);
  Logger().Fatal(message);
}

// A missing key is a normal answer, with present false, and differs from a stored empty value. Any
// other read error is fatal, so it cannot pass for a missing mnemonic and lead to a new one.
Wallet::Record Wallet::Read(std::string_view key) {
  auto v = db_->Get(Bytes(key));
  if (!v) {
    if (v.error().Is(store::ErrKeyNotFound)) return {};
    Die("wallet: failed to read " + std::string(key) + ": " + v.error().message());
  }
  Record r{true, std::string(v->begin(), v->end())};
  OPENSSL_cleanse(v->data(), v->size());
  return r;
}

// A missing record is compared as an empty one.
bool Wallet::PasswordMatches(std::string_view password, const Record& pw) const {
  return MatchesRecord(password, pw.present ? std::string_view(pw.value) : std::string_view());
}

common::Address Wallet::AddressOf(std::string_view mnemonic) {
  auto key = KeyFromMnemonic(mnemonic);
  if (!key) Die("wallet: failed to derive the key: " + key.error().message());
  return key->PublicKey().Address();
}

std::string Wallet::NewMnemonic(common::Address* address) {
  // 16 bytes are 128 bits; with the 4 checksum bits of BIP-39 that is 132 bits, or 12 words of 11
  // bits.
  std::array<uint8_t, 16> entropy;
  if (auto st = options_.random->Read(entropy); !st) {
    Die("wallet: failed to read random bytes: " + st.error().message());
  }
  auto m = EntropyToMnemonic(entropy);
  OPENSSL_cleanse(entropy.data(), entropy.size());
  if (!m) Die("wallet: failed to make a mnemonic: " + m.error().message());
  *address = AddressOf(*m);
  return std::move(*m);
}

// Seals the mnemonic under the password, which the caller must already have proven or be setting.
// Nothing reaches the database until the final Write, so a failure while sealing or making the
// verifier leaves both records as they were.
Status Wallet::WriteSealed(std::string_view mnemonic, const common::Address& address,
                           std::string_view password, const Record& pw, bool newVerifier) {
  auto sealed = SealMnemonic(mnemonic, address, password, options_.cost, *options_.random);
  if (!sealed) return Fail(sealed.error());
  auto batch = db_->NewBatch();
  (void)batch->Put(Bytes(kMnemonicKey), Bytes(*sealed));
  // A verifier already stored is kept unless the password changes; a missing or plain record is
  // replaced in the same batch as the mnemonic.
  if (newVerifier || !pw.present || !IsVerifier(pw.value)) {
    auto verifier = MakeVerifier(password, options_.cost, *options_.random);
    if (!verifier) return Fail(verifier.error());
    (void)batch->Put(Bytes(kPasswordKey), Bytes(*verifier));
  }
  return batch->Write();
}

// Needs mu_ held. A sealed record carries its address, so this path asks for no password; a plain
// one has its key derived again.
common::Address Wallet::LoadAddressLocked() {
  Record m = Read(kMnemonicKey);
  Wipe wipe{m.value};
  if (m.present && IsSealedRecord(m.value)) {
    auto sealed = ParseSealed(m.value);
    if (!sealed) Die(sealed.error().message());
    return sealed->address;
  }
  Record pw = Read(kPasswordKey);
  Wipe wipePw{pw.value};
  // Without a verifier the password is known here: empty, or the plain record itself.
  const bool passwordKnown = !pw.present || !IsVerifier(pw.value);
  std::string_view password = pw.present ? std::string_view(pw.value) : std::string_view();
  common::Address address;
  if (!m.present) {
    m.value = NewMnemonic(&address);
    if (passwordKnown) {
      // Fatal here, because the address returned would belong to a mnemonic that was never stored.
      // The same failure further down is only a warning, as the plain record is still there.
      if (auto st = WriteSealed(m.value, address, password, pw, false); !st) {
        Die("wallet: failed to store the new mnemonic: " + st.error().message());
      }
    } else {
      // No way to seal it without the password; the first call that proves the password
      // seals it.
      if (auto st = db_->Put(Bytes(kMnemonicKey), Bytes(m.value)); !st) {
        Die("wallet: failed to store the new mnemonic: " + st.error().message());
      }
      Logger().Warn("wallet: new mnemonic stored unsealed until the password is given");
    }
    return address;
  }
  address = AddressOf(m.value);
  if (passwordKnown) {
    if (auto st = WriteSealed(m.value, address, password, pw, false); !st) {
      Logger().Warn("wallet: failed to seal the mnemonic record", {{"err", st.error()}});
    }
  }
  return address;
}

common::Address Wallet::GetAddress() {
  std::lock_guard<std::mutex> lock(mu_);
  return LoadAddressLocked();
}

std::string Wallet::GetAddressStr() { return GetAddress().MarshalText(); }

// A single lookup without the lock; any read error counts as no mnemonic.
bool Wallet::HasMnemonic() {
  auto v = db_->Get(Bytes(kMnemonicKey));
  if (v) OPENSSL_cleanse(v->data(), v->size());
  return v.has_value();
}

// Needs mu_ held. For a sealed record the proof is that it opens; only otherwise is the password
// record compared. The text returned is a secret that the caller has to wipe.
Expected<std::string> Wallet::UnlockLocked(std::string_view password) {
  Record m = Read(kMnemonicKey);
  Wipe wipe{m.value};
  Record pw = Read(kPasswordKey);
  Wipe wipePw{pw.value};
  if (m.present && IsSealedRecord(m.value)) {
    auto sealed = ParseSealed(m.value);
    if (!sealed) Die(sealed.error().message());
    auto opened = OpenSealed(*sealed, password);
    if (!opened) {
      if (opened.error().Is(ErrSealedPassword)) return Fail(ErrPasswordMismatch);
      return Fail(opened.error());
    }
    if (pw.present && !IsVerifier(pw.value)) {
      // An older plain-text password beside a sealed record: store its verifier.
      auto verifier = MakeVerifier(password, options_.cost, *options_.random);
      // The result is dropped on purpose: the mnemonic is already open, and the next unlock tries
      // again while the record is plain.
      if (verifier) (void)db_->Put(Bytes(kPasswordKey), Bytes(*verifier));
    }
    return opened;
  }
  // This must come before any sealing below, or a wrong password would lock the mnemonic under
  // itself.
  if (!PasswordMatches(password, pw)) return Fail(ErrPasswordMismatch);
  common::Address address;
  if (!m.present) {
    m.value = NewMnemonic(&address);
    if (auto st = WriteSealed(m.value, address, password, pw, false); !st) {
      Die("wallet: failed to store the new mnemonic: " + st.error().message());
    }
  } else {
    address = AddressOf(m.value);
    if (auto st = WriteSealed(m.value, address, password, pw, false); !st) {
      Logger().Warn("wallet: failed to seal the mnemonic record", {{"err", st.error()}});
    }
  }
  // Returns a copy, since the guard wipes m.value on the way out.
  return std::string(m.value);
}

Expected<std::string> Wallet::GetMnemonic(std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  return UnlockLocked(password);
}

Status Wallet::SetMnemonic(std::string_view password, std::string_view mnemonic) {
  // Checked before the password, so an invalid mnemonic is reported as such even when the password
  // is wrong too.
  if (!IsMnemonicValid(mnemonic)) return Fail(ErrInvalidMnemonic);
  std::lock_guard<std::mutex> lock(mu_);
  Record m = Read(kMnemonicKey);
  Wipe wipe{m.value};
  Record pw = Read(kPasswordKey);
  Wipe wipePw{pw.value};
  // The password is proven here and not through UnlockLocked, which would first create or seal a
  // mnemonic that is about to be replaced.
  bool proven;
  if (m.present && IsSealedRecord(m.value)) {
    auto sealed = ParseSealed(m.value);
    if (!sealed) Die(sealed.error().message());
    auto opened = OpenSealed(*sealed, password);
    if (opened) OPENSSL_cleanse(opened->data(), opened->size());
    proven = opened.has_value();
  } else {
    proven = PasswordMatches(password, pw);
  }
  if (!proven) return Fail(ErrPasswordMismatch);
  return WriteSealed(mnemonic, AddressOf(mnemonic), password, pw, false);
}

bool Wallet::CheckPassword(std::string_view password) {
  std::lock_guard<std::mutex> lock(mu_);
  Record pw = Read(kPasswordKey);
  Wipe wipePw{pw.value};
  if (!PasswordMatches(password, pw)) return false;
  // With a verifier stored and no plain mnemonic there is nothing to convert, so the costlier
  // unlock is skipped.
  if (pw.present && IsVerifier(pw.value)) {
    Record m = Read(kMnemonicKey);
    Wipe wipe{m.value};
    if (!m.present || IsSealedRecord(m.value)) return true;
  }
  // Something is still in an older wallet's form: the proven password seals it.
  auto opened = UnlockLocked(password);
  if (opened) OPENSSL_cleanse(opened->data(), opened->size());
  return true;
}

Status Wallet::SetPassword(std::string_view oldPassword, std::string_view newPassword) {
  std::lock_guard<std::mutex> lock(mu_);
  Record pw = Read(kPasswordKey);
  Wipe wipePw{pw.value};
  if (!PasswordMatches(oldPassword, pw)) return Fail(ErrOldPasswordIncorrect);
  // UnlockLocked is called directly because mu_ is already held, and locking a std::mutex twice in
  // one thread is not allowed.
  auto mnemonic = UnlockLocked(oldPassword);
  if (!mnemonic) {
    // The verifier took the old password but the sealed record does not open with it.
    if (mnemonic.error().Is(ErrPasswordMismatch)) return Fail(ErrOldPasswordIncorrect);
    return Fail(mnemonic.error());
  }
  Wipe wipe{*mnemonic};
  common::Address address = AddressOf(*mnemonic);
  // The new verifier is forced; otherwise the record would go on accepting the old password while
  // the mnemonic opened only with the new one. It also means that pw, read before the unlock, may
  // be out of date.
  return WriteSealed(*mnemonic, address, newPassword, pw, true);
}

Expected<crypto::PrivateKey> Wallet::UnlockKey(std::string_view password) {
  Expected<std::string> mnemonic;
  {
    // The lock covers only the records; the derivation below works on its own copy.
    std::lock_guard<std::mutex> lock(mu_);
    mnemonic = UnlockLocked(password);
  }
  if (!mnemonic) return Fail(mnemonic.error());
  auto key = KeyFromMnemonic(*mnemonic);
  // Wiped before the key is checked, so the failing path leaves no mnemonic behind either.
  OPENSSL_cleanse(mnemonic->data(), mnemonic->size());
  if (!key) Die("wallet: failed to derive the key: " + key.error().message());
  return key;
}

Expected<crypto::Signature> Wallet::Sign(std::string_view password, std::span<const uint8_t> msg) {
  auto key = UnlockKey(password);
  if (!key) return Fail(key.error());
  auto sig = key->Sign(msg);
  if (!sig) Die("wallet: failed to sign: " + sig.error().message());
  return sig;
}

// The first password opens the wallet and the second encrypts the exported file, so the two can
// differ.
Expected<std::string> Wallet::KeystoreJson(std::string_view walletPassword,
                                           std::string_view keystorePassword) {
  auto key = UnlockKey(walletPassword);
  if (!key) return Fail(key.error());
  keystore::Key k = keystore::NewKey(*key);
  return keystore::EncryptKey(k, keystorePassword, static_cast<int>(options_.keystoreScryptN),
                              options_.keystoreScryptP);
}

}  // namespace corvex::wallet

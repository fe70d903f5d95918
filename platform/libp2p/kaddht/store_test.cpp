// The provider store's bounds and expiry on a fake clock, and the record validators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/libp2p/crypto/keys.h"
#include "platform/libp2p/kaddht/key.h"
#include "platform/libp2p/kaddht/providers.h"
#include "platform/libp2p/kaddht/records.h"
#include "platform/libp2p/multihash.h"

namespace corvex::libp2p::kaddht {
namespace {

// Equal numbers give equal keys and different numbers different ones, so the test can name a key
// again by its number alone.
std::vector<uint8_t> Key(int i) {
  std::string s = "content " + std::to_string(i);
  return Sha256Multihash({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The peer ID is random, so two calls with the same number give different providers. A test that
// needs the same provider again must keep the returned value.
AddrInfo Provider(int i) {
  return {RandomPeerIdWithCpl(KadKey{}, i % 4),
          {*Multiaddr::Parse("/ip4/10.0.0." + std::to_string(i % 250) + "/tcp/4001")}};
}

TEST(ProviderStore, BoundsPerProviderPerKeyAndInAll) {
  sync::TimePoint now = sync::TimePoint() + std::chrono::hours(100);
  ProviderStoreOptions o;
  o.max_keys_per_provider = 3;
  o.max_providers_per_key = 2;
  o.max_entries = 5;
  o.max_addrs = 2;
  // The clock captures now by reference, so advancing the variable below moves the store's time
  // without waiting.
  o.now = [&] { return now; };
  ProviderStore store(o);
  auto a = Provider(0), b = Provider(1), c = Provider(2), d = Provider(3);
  // Provider a now holds keys 0, 1 and 2, its full share of three. The entry count then grows to 4
  // with b on key 0 and to 5 with c on key 5, so d is refused by the total although key 6 and d
  // are both new.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(store.Add(Key(i), a)) << i;
  auto over = store.Add(Key(3), a);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrProviderLimit));
  EXPECT_TRUE(store.Add(Key(0), a)) << "a renewal passes at the bound";
  EXPECT_TRUE(store.Add(Key(0), b));
  EXPECT_FALSE(store.Add(Key(0), c)) << "two providers per key";
  EXPECT_TRUE(store.Add(Key(5), c));
  EXPECT_FALSE(store.Add(Key(6), d)) << "five entries in all";
  EXPECT_EQ(store.size(), 5u);
  // A refused announcement must leave nothing behind under its key.
  EXPECT_TRUE(store.Get(Key(3), 10).empty());

  // Addresses: cut to the bound; an announcement without any keeps the old ones.
  AddrInfo many = b;
  // With the address b already had, this makes six, of which the store keeps two. The announcement
  // without addresses that follows must leave those two in place.
  for (int i = 0; i < 5; i++)
    many.addrs.push_back(*Multiaddr::Parse("/ip4/10.1.1.1/tcp/" + std::to_string(i + 1)));
  EXPECT_TRUE(store.Add(Key(0), many));
  EXPECT_TRUE(store.Add(Key(0), AddrInfo{b.id, {}}));
  auto got = store.Get(Key(0), 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, a.id) << "oldest first";
  EXPECT_EQ(got[1].addrs.size(), 2u);

  // 48 h validity from the last announcement; expired entries free their room.
  now += std::chrono::hours(24);
  EXPECT_TRUE(store.Add(Key(5), c));
  // This is hour 49. The entries under key 0 were last announced at hour 0 and are past 48 hours,
  // while c's renewal at hour 24 is only 25 hours old.
  now += std::chrono::hours(25);
  EXPECT_TRUE(store.Get(Key(0), 10).empty());
  EXPECT_EQ(store.Get(Key(5), 10).size(), 1u);
  EXPECT_TRUE(store.Add(Key(6), d));
  // What remains is c under key 5 and d under key 6; a's entries under keys 1 and 2 have expired
  // as well.
  EXPECT_EQ(store.size(), 2u);
}

TEST(Records, PublicKeyRecordsAndNamespaces) {
  auto key = *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  auto other = *crypto::PrivateKey::Generate(crypto::KeyType::kSecp256k1);
  auto id = PeerId::FromPublicKey(key.public_key());
  // The key is the text /pk/ followed by the raw peer ID bytes, not their base58 text.
  auto pk_key = [](const PeerId& p) {
    std::vector<uint8_t> k{'/', 'p', 'k', '/'};
    k.insert(k.end(), p.bytes().begin(), p.bytes().end());
    return k;
  };
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  Validators v;
  struct Case {
    const char* name;
    std::vector<uint8_t> key, value;
    // Otherwise a part of the expected message, so each case shows which check refused the record
    // and not merely that one did.
    const char* error;  // nullptr: valid
  } cases[] = {
      {"the key's own public key", pk_key(id), key.public_key().Marshal(), nullptr},
      {"another key", pk_key(id), other.public_key().Marshal(), "not the one the key names"},
      {"no key at all", pk_key(id), text("garbage"), "the value is no public key"},
      {"no peer ID in the key", text("/pk/xyz"), key.public_key().Marshal(), "names no peer ID"},
      {"a namespace without validator", text("/ipns/abc"), text("v"),
       "no validator for namespace \"ipns\""},
      {"no namespace", text("plain"), text("v"), "has no namespace"},
      {"an empty namespace", text("//x"), text("v"), "has no namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = v.Validate(c.key, c.value);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrInvalidRecord));
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }

  // The limits are two records and 8 bytes per value. The store itself runs no validator, which is
  // why keys under /a/ are accepted here.
  RecordStore store(RecordStoreOptions{2, 8});
  EXPECT_TRUE(store.Put({text("/a/1"), text("v"), ""}));
  EXPECT_TRUE(store.Put({text("/a/2"), text("v"), ""}));
  EXPECT_FALSE(store.Put({text("/a/3"), text("v"), ""})) << "two records at most";
  EXPECT_TRUE(store.Put({text("/a/2"), text("w"), ""})) << "replacing a stored key";
  // The value has 9 bytes. The key is already stored, so this shows that a replacement must keep
  // to the size limit too.
  EXPECT_FALSE(store.Put({text("/a/1"), text("123456789"), ""})) << "over 8 bytes";
  EXPECT_EQ(store.Get(text("/a/2"))->value, text("w"));
  EXPECT_FALSE(store.Get(text("/a/3")));
}

}  // namespace
}  // namespace corvex::libp2p::kaddht

// The table of multiaddr texts that the unit tests check against what we expect and the
// interop test checks against the independent JavaScript reader. `canonical` is the text our
// binary form prints, or null when the text must be refused. `js_differs` marks the few texts
// where we refuse on purpose what the JavaScript reader takes:
//   * an address with no component ("", "/", "//"), which can name nothing to dial, and which
//     the address-list reader must refuse ("" is its one empty part);
//   * a /p2p/ value that is no peer ID: base58 of something that is not a multihash, or a CID
//     whose codec is not libp2p-key.
#pragma once

namespace corvex::libp2p::testdata {

struct MultiaddrCase {
  const char* text;
  const char* canonical;  // null: refused
  bool js_differs = false;
};

inline constexpr MultiaddrCase kMultiaddrCases[] = {
    // Valid, already canonical.
    {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001"},
    {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/tcp/0"},
    {"/ip4/255.255.255.255/udp/65535", "/ip4/255.255.255.255/udp/65535"},
    {"/ip6/::1/tcp/4001", "/ip6/::1/tcp/4001"},
    {"/ip6/::", "/ip6/::"},
    {"/ip6/fe80::", "/ip6/fe80::"},
    {"/ip6/1:2:3:4:5:6:7:8", "/ip6/1:2:3:4:5:6:7:8"},
    {"/dns4/localhost/tcp/4001", "/dns4/localhost/tcp/4001"},
    {"/dns6/localhost/tcp/4001", "/dns6/localhost/tcp/4001"},
    {"/dns/example.com/tcp/443/wss", "/dns/example.com/tcp/443/wss"},
    {"/dnsaddr/bootstrap.libp2p.io", "/dnsaddr/bootstrap.libp2p.io"},
    {"/dns6/例え.jp/tcp/1", "/dns6/例え.jp/tcp/1"},
    {"/ip6zone/eth0/ip6/fe80::1", "/ip6zone/eth0/ip6/fe80::1"},
    {"/ip4/1.2.3.4/udp/1/quic-v1", "/ip4/1.2.3.4/udp/1/quic-v1"},
    {"/ip4/1.2.3.4/udp/1/quic", "/ip4/1.2.3.4/udp/1/quic"},
    {"/ip4/1.2.3.4/tcp/1/tls/ws", "/ip4/1.2.3.4/tcp/1/tls/ws"},
    {"/ip4/1.2.3.4/tcp/1/noise", "/ip4/1.2.3.4/tcp/1/noise"},
    {"/p2p-circuit", "/p2p-circuit"},
    {"/tcp/1/ip4/1.2.3.4", "/tcp/1/ip4/1.2.3.4"},
    {"/unix/tmp%2Fp2p.sock", "/unix/tmp%2Fp2p.sock"},
    {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
     "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
    {"/ip6/::1/tcp/1/p2p/16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY",
     "/ip6/::1/tcp/1/p2p/16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY"},
    {"/ip4/1.2.3.4/udp/65535/quic-v1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/"
     "p2p-circuit/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
     "/ip4/1.2.3.4/udp/65535/quic-v1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/"
     "p2p-circuit/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
    // Valid, printed differently.
    {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
     "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
    {"/ip4/1.2.3.4/tcp/6666/ipfs/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
     "/ip4/1.2.3.4/tcp/6666/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
    {"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
     "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
    {"/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",
     "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
    {"/ip4/127.0.0.1/tcp/4001/", "/ip4/127.0.0.1/tcp/4001"},
    {"/ip4/127.0.0.1//tcp/4001", "/ip4/127.0.0.1/tcp/4001"},
    {"/ip4/127.0.0.1/tcp/4001///", "/ip4/127.0.0.1/tcp/4001"},
    {"/ip6/0:0:0:0:0:0:0:1", "/ip6/::1"},
    {"/ip6/2001:DB8::1", "/ip6/2001:db8::1"},
    {"/ip6/0001::1", "/ip6/1::1"},
    {"/ip6/::ffff:1.2.3.4", "/ip6/::ffff:102:304"},
    {"/ip6/1:2:3:4:5:6:1.2.3.4", "/ip6/1:2:3:4:5:6:102:304"},
    {"/ip6/1:2:3:4:5:6:7::", "/ip6/1:2:3:4:5:6:7:0"},
    {"/ip6/::2:3:4:5:6:7:8", "/ip6/0:2:3:4:5:6:7:8"},
    {"/ip6/1:0:0:2:0:0:0:3", "/ip6/1:0:0:2::3"},
    {"/ip6/1:0:0:2:0:0:3:4", "/ip6/1::2:0:0:3:4"},
    {"/unix/a b", "/unix/a%20b"},
    {"/unix/%41", "/unix/A"},
    // Invalid everywhere.
    {"ip4/1.2.3.4", nullptr},
    {"/IP4/1.2.3.4", nullptr},
    {"/foo/1", nullptr},
    {"/ip4/01.2.3.4", nullptr},
    {"/ip4/1.2.3", nullptr},
    {"/ip4/1.2.3.4.5", nullptr},
    {"/ip4/256.1.1.1", nullptr},
    {"/ip4/0x7f.0.0.1", nullptr},
    {"/ip4/ 1.2.3.4", nullptr},
    {"/ip4/1.2.3.4 ", nullptr},
    {"/ip4/1.2.3.4/tcp/65536", nullptr},
    {"/ip4/1.2.3.4/tcp/-1", nullptr},
    {"/ip4/1.2.3.4/tcp/080", nullptr},
    {"/ip4/1.2.3.4/tcp/00", nullptr},
    {"/ip4/1.2.3.4/tcp/+80", nullptr},
    {"/ip4/1.2.3.4/tcp/ 80", nullptr},
    {"/ip4/1.2.3.4/tcp/1e3", nullptr},
    {"/ip4/1.2.3.4/tcp/99999999999999999999", nullptr},
    {"/ip4/1.2.3.4/tcp", nullptr},
    {"/ip4/1.2.3.4/tcp/", nullptr},
    {"/ip6/", nullptr},
    {"/ip6/1", nullptr},
    {"/ip6/1::2::3", nullptr},
    {"/ip6/:::", nullptr},
    {"/ip6/:1::2", nullptr},
    {"/ip6/1::2:", nullptr},
    {"/ip6/00001::1", nullptr},
    {"/ip6/1::01.2.3.4", nullptr},
    {"/ip6/g::1", nullptr},
    {"/ip6/1:2:3:4:5:6:7:8:9", nullptr},
    {"/ip6/1:2:3:4:5:6:7:8::", nullptr},
    {"/ip6/fe80::1%eth0", nullptr},
    {"/ip6zone", nullptr},
    {"/dns4//tcp/1", nullptr},  // empty segments are skipped, so "tcp" is the name and "1" unknown
    {"/dns4/a/b", nullptr},
    {"/p2p-circuit/x", nullptr},
    {"/ip4/1.2.3.4/tcp/1/p2p", nullptr},
    {"/unix/a%zz", nullptr},
    {"/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0", nullptr},
    {"/p2p/zQmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", nullptr},
    {"/p2p/Bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", nullptr},
    // Refused here on purpose, taken by the JavaScript reader.
    {"", nullptr, true},
    {"/", nullptr, true},
    {"//", nullptr, true},
    {"/p2p/1111", nullptr, true},
    {"/p2p/Qm", nullptr, true},
    {"/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", nullptr, true},
    {"/p2p/bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe", nullptr, true},  // dag-pb
};

}  // namespace corvex::libp2p::testdata

// Independent answers for the vote and log-bloom tests of chain/core, from ethers'
// Keccak-256, secp256k1 recovery and RLP decoder. Reads on standard input
//   {"bloom": ["<entry hex>", ...], "votes": [{"signBytes": "<hex>", "sig": "<65-byte hex>"}]}
// and writes
//   {"bloom9": ["0x<512 hex>", ...], "bloom": "0x<512 hex>",
//    "votes": [{"items": ["0x..", ...], "signer": "0x<EIP-55>"}]}
// where bloom9[i] holds the bits of entry i alone and bloom the OR of all of them.
import { decodeRlp, getBytes, keccak256, recoverAddress, Signature } from "ethers";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const req = JSON.parse(input);

// Three bits from the first six bytes of the digest, each a big-endian 16-bit value
// taken modulo 2048, as bit numbers of a 2048-bit big-endian number.
function bloom9(entryHex) {
  const h = getBytes(keccak256("0x" + entryHex));
  const out = new Uint8Array(256);
  for (let i = 0; i < 6; i += 2) {
    const bit = ((h[i] << 8) | h[i + 1]) & 2047;
    out[255 - (bit >> 3)] |= 1 << (bit & 7);
  }
  return out;
}
const hex = (b) => "0x" + Buffer.from(b).toString("hex");

const all = new Uint8Array(256);
const bits = (req.bloom ?? []).map((e) => {
  const b = bloom9(e);
  for (let i = 0; i < 256; i++) all[i] |= b[i];
  return hex(b);
});

const votes = (req.votes ?? []).map(({ signBytes, sig }) => {
  const raw = getBytes("0x" + sig);
  const signature = Signature.from({
    r: hex(raw.slice(0, 32)),
    s: hex(raw.slice(32, 64)),
    v: 27 + raw[64],
  });
  return {
    items: decodeRlp("0x" + signBytes),
    signer: recoverAddress(keccak256("0x" + signBytes), signature),
  };
});

process.stdout.write(JSON.stringify({ bloom9: bits, bloom: hex(all), votes }));

// Independent reference for the Sentrix tier's aggregates, from @noble/curves. Reads one
// JSON document on standard input:
//   {"msg": hex, "secrets": [32-byte big-endian hex...], "weights": [n...],
//    "check": hex signature (optional)}
// and prints {"pubkeys": [48-byte compressed hex...], "aggregate": 96-byte hex,
// "aggregate_verifies": bool, "check_verifies": bool}: the aggregate is the sum over i of
// weights[i] times secret i's signature of msg, and both checks run it (or the given
// signature) against the same weighted sum of the public keys, in the Ethereum
// ciphersuite (G1 keys, G2 signatures, the POP tag for messages).
import { bls12_381 } from '@noble/curves/bls12-381.js';

const DST = 'BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_';
const bls = bls12_381.longSignatures;
const hex = (u8) => Buffer.from(u8).toString('hex');
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));

let input = '';
for await (const chunk of process.stdin) input += chunk;
const req = JSON.parse(input);

const hashed = bls.hash(bytes(req.msg), DST);
let sig = null;
let pk = null;
const pubkeys = [];
req.secrets.forEach((s, i) => {
  const sk = bytes(s);
  const p = bls.getPublicKey(sk);
  pubkeys.push(hex(p.toBytes(true)));
  const w = BigInt(req.weights[i]);
  if (w === 0n) return;
  const si = bls.sign(hashed, sk).multiply(w);
  const pi = p.multiply(w);
  sig = sig === null ? si : sig.add(si);
  pk = pk === null ? pi : pk.add(pi);
});

const out = { pubkeys, aggregate: '', aggregate_verifies: false, check_verifies: false };
if (sig !== null) {
  out.aggregate = hex(sig.toBytes(true));
  out.aggregate_verifies = bls.verify(sig, hashed, pk);
  if (req.check) out.check_verifies = bls.verify(bytes(req.check), hashed, pk);
}
console.log(JSON.stringify(out));

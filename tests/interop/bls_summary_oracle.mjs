// Independent BLS staking summaries for the tests of chain/vm's staking operations, made
// with @noble/curves (BLS12-381, Ethereum ciphersuite: G1 keys, G2 signatures, the POP
// tag) and ethers (secp256k1). Reads {"cases": [{"bls": 32-byte hex secret, "node": 32-byte
// hex secp256k1 key, "kind": ...}]} on standard input and prints one line per case:
//   {"summary": 229-byte hex, "holder": address hex, "valid": bool}
// A summary is the node's address (20 bytes), the BLS public key (48, compressed), the
// proof of possession (96, compressed: the key's signature of its own 48 bytes) and the
// node key's signature R || S || V (V 0 or 1) over the Keccak-256 of the proof's bytes.
// "valid" is this side's own verdict on both signatures. Kinds that spoil one part:
//   good, pop_of_other_key, pop_over_other_message, sig_by_other_key, sig_over_other_bytes
import { bls12_381 } from '@noble/curves/bls12-381.js';
import { SigningKey, computeAddress, getBytes, keccak256, recoverAddress } from 'ethers';

const DST = 'BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_';
const bls = bls12_381.longSignatures;
const hex = (u8) => Buffer.from(u8).toString('hex');
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const other = (h) => (BigInt('0x' + h) + 1n).toString(16).padStart(64, '0');

let input = '';
for await (const chunk of process.stdin) input += chunk;
const req = JSON.parse(input);

for (const c of req.cases) {
  const pk = bls.getPublicKey(bytes(c.bls)).toBytes(true);
  let popSecret = c.bls;
  let popMsg = pk;
  if (c.kind === 'pop_of_other_key') popSecret = other(c.bls);
  if (c.kind === 'pop_over_other_message') popMsg = Uint8Array.from([...pk.slice(0, 47), pk[47] ^ 1]);
  const pop = bls.sign(bls.hash(popMsg, DST), bytes(popSecret)).toBytes(true);

  const holder = computeAddress('0x' + c.node);
  let signer = c.node;
  let signed = pop;
  if (c.kind === 'sig_by_other_key') signer = other(c.node);
  if (c.kind === 'sig_over_other_bytes') signed = Uint8Array.from([...pop.slice(1), pop[0]]);
  const digest = keccak256(signed);
  const sig = new SigningKey('0x' + signer).sign(digest);
  const rsv = hex(getBytes(sig.r)) + hex(getBytes(sig.s)) + (sig.v - 27).toString(16).padStart(2, '0');

  const popOk = bls.verify(bls.Signature.fromBytes(pop), bls.hash(pk, DST), bls.getPublicKey(bytes(c.bls)));
  const sigOk = recoverAddress(keccak256(pop), sig) === holder;
  const summary = holder.slice(2).toLowerCase() + hex(pk) + hex(pop) + rsv;
  console.log(JSON.stringify({ summary, holder: holder.slice(2).toLowerCase(), valid: popOk && sigOk }));
}

// Independent peer for Ostrel checkpoint votes, on @noble/curves' BLS12-381 in the
// Ethereum ciphersuite (public keys in G1, signatures in G2, proof-of-possession tag).
// The sign bytes of a vote on block hash h are the RLP of the one-item list [h], made
// here with @ethereumjs/rlp.
//
//   verify <pubkey hex> <block hash hex> <signature hex>
//     -> {"signBytes": hex, "ok": bool}
//   aggregate <block hash hex> <secret key hex>:<multiplier> ...
//     -> {"signBytes": hex, "pubkeys": [hex...], "signature": hex}: the sum over the keys
//        of multiplier times that key's signature of the sign bytes.
//   derive <node private key hex>
//     -> {"secret": hex, "pubkey": hex}: the node's BLS key, whose 32 source bytes are the
//        Keccak-256 of "corvex bls key v1" followed by the private key, read as a
//        little-endian integer with bit 255 cleared, and bit 254 too when not below r.
import { bls12_381 } from '@noble/curves/bls12-381.js';
import { RLP } from '@ethereumjs/rlp';
import { concat, getBytes, keccak256, toUtf8Bytes } from 'ethers';

const DST = 'BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_';
const bls = bls12_381.longSignatures;
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const hex = (u8) => Buffer.from(u8).toString('hex');
const signBytes = (blockHex) => RLP.encode([fromHex(blockHex)]);

const [mode, ...args] = process.argv.slice(2);
if (mode === 'verify') {
  const [pk, block, sig] = args;
  const msg = signBytes(block);
  let ok = false;
  try {
    ok = bls.verify(fromHex(sig), bls.hash(msg, DST), fromHex(pk));
  } catch (e) {
    ok = false;
  }
  console.log(JSON.stringify({ signBytes: hex(msg), ok }));
} else if (mode === 'aggregate') {
  const [block, ...pairs] = args;
  const msg = signBytes(block);
  const point = bls.hash(msg, DST);
  const pubkeys = [];
  let sum = null;
  for (const pair of pairs) {
    const [skHex, mult] = pair.split(':');
    const sk = fromHex(skHex);
    pubkeys.push(hex(bls.getPublicKey(sk).toBytes(true)));
    const m = BigInt(mult);
    if (m === 0n) continue;
    const part = bls.sign(point, sk).multiply(m);
    sum = sum === null ? part : sum.add(part);
  }
  console.log(JSON.stringify({ signBytes: hex(msg), pubkeys, signature: hex(sum.toBytes(true)) }));
} else if (mode === 'derive') {
  const [priv] = args;
  const seed = getBytes(keccak256(concat([toUtf8Bytes('corvex bls key v1'), fromHex(priv)])));
  let k = 0n;
  for (let i = 31; i >= 0; i--) k = (k << 8n) | BigInt(seed[i]);
  k &= (1n << 255n) - 1n;
  if (k >= bls12_381.fields.Fr.ORDER) k &= (1n << 254n) - 1n;
  const sk = fromHex(k.toString(16).padStart(64, '0'));
  console.log(JSON.stringify({ secret: hex(sk), pubkey: hex(bls.getPublicKey(sk).toBytes(true)) }));
} else {
  console.error('usage: ostrel_bls_oracle.mjs verify|aggregate|derive ...');
  process.exit(2);
}

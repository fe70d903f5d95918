// Speed anchor for the BLS12-381 benchmarks: times the native library that
// @chainsafe/blst ships (its prebuilt binary) on this machine and prints one JSON
// object of microseconds per operation:
//   g1_mul   secret key -> public key (one G1 scalar multiplication)
//   sign     hash to G2 and one G2 scalar multiplication
//   verify   hash to G2, two Miller loops and one final exponentiation (no point
//            validation, the points are already decoded)
//   fast_aggregate_verify_100  as verify, after adding up 100 decoded public keys
// Optional argument: the time to spend on each operation, in milliseconds (default 1000).
import crypto from 'node:crypto';
import * as blst from '@chainsafe/blst';

const budgetMs = Number(process.argv[2] ?? 1000);

function time(fn) {
  for (let i = 0; i < 20; i++) fn(i);  // warm up
  let n = 0;
  const start = process.hrtime.bigint();
  const stop = start + BigInt(Math.round(budgetMs * 1e6));
  let now = start;
  while (now < stop) {
    fn(n++);
    if ((n & 7) === 0) now = process.hrtime.bigint();
  }
  now = process.hrtime.bigint();
  return Number(now - start) / 1000 / n;
}

const keys = Array.from({ length: 100 }, () => blst.SecretKey.fromKeygen(crypto.randomBytes(32)));
const pks = keys.map((k) => k.toPublicKey());
const msg = crypto.randomBytes(32);
const sig = keys[0].sign(msg);
const aggSig = blst.aggregateSignatures(keys.map((k) => k.sign(msg)));
if (!blst.verify(msg, pks[0], sig) || !blst.fastAggregateVerify(msg, pks, aggSig)) {
  throw new Error('blst self-check failed');
}

console.log(JSON.stringify({
  g1_mul: time((i) => keys[i % 100].toPublicKey()),
  sign: time((i) => keys[i % 100].sign(msg)),
  verify: time(() => blst.verify(msg, pks[0], sig, false, false)),
  fast_aggregate_verify_100: time(() => blst.fastAggregateVerify(msg, pks, aggSig, false)),
}));

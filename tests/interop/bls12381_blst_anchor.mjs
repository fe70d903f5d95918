// Speed anchor for the BLS12-381 benchmarks: times the native library that
// @chainsafe/blst ships (its prebuilt binary) on this machine and prints one JSON
// object of processor microseconds per operation:
//   g1_mul   secret key -> public key (one G1 scalar multiplication)
//   sign     hash to G2 and one G2 scalar multiplication
//   verify   hash to G2, two Miller loops and one final exponentiation (no point
//            validation, the points are already decoded)
//   fast_aggregate_verify_100  as verify, after adding up 100 decoded public keys
// Optional arguments: the time to spend on each operation per round, in milliseconds
// (default 300), and the number of rounds (default 5). The rounds interleave the
// operations and each figure is the fastest round, so that a burst of load on a shared
// machine does not decide the result.
import crypto from 'node:crypto';
import * as blst from '@chainsafe/blst';

const budgetMs = Number(process.argv[2] ?? 300);
const rounds = Number(process.argv[3] ?? 5);

// Processor time (user + system) per call: on a shared machine the wall clock also
// counts the time other programs hold the processor.
function time(fn) {
  for (let i = 0; i < 20; i++) fn(i);  // warm up
  let n = 0;
  const budgetUs = budgetMs * 1000;
  const cpu = () => { const u = process.cpuUsage(); return u.user + u.system; };
  const start = cpu();
  let used = 0;
  while (used < budgetUs) {
    fn(n++);
    if ((n & 7) === 0) used = cpu() - start;
  }
  used = cpu() - start;
  return used / n;
}

const keys = Array.from({ length: 100 }, () => blst.SecretKey.fromKeygen(crypto.randomBytes(32)));
const pks = keys.map((k) => k.toPublicKey());
const msg = crypto.randomBytes(32);
const sig = keys[0].sign(msg);
const aggSig = blst.aggregateSignatures(keys.map((k) => k.sign(msg)));
if (!blst.verify(msg, pks[0], sig) || !blst.fastAggregateVerify(msg, pks, aggSig)) {
  throw new Error('blst self-check failed');
}

const ops = {
  g1_mul: (i) => keys[i % 100].toPublicKey(),
  sign: (i) => keys[i % 100].sign(msg),
  verify: () => blst.verify(msg, pks[0], sig, false, false),
  fast_aggregate_verify_100: () => blst.fastAggregateVerify(msg, pks, aggSig, false),
};
const best = {};
for (let r = 0; r < rounds; r++) {
  for (const [name, fn] of Object.entries(ops)) {
    const t = time(fn);
    best[name] = Math.min(best[name] ?? Infinity, t);
  }
}
console.log(JSON.stringify(best));

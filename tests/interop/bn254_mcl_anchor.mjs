// Speed anchor for the BN254 benchmarks: times mcl-wasm (curve BN_SNARK1, the curve of
// EIP-196/197) on this machine and prints one JSON object of processor microseconds per
// operation:
//   pairing   one pairing (Miller loop and final exponentiation)
//   check2    a two-pair product check: two Miller loops, one final exponentiation and
//             the comparison with one
//   g1_mul    one G1 scalar multiplication by a random 254-bit scalar
// Optional arguments: the time to spend on each operation per round, in milliseconds
// (default 300), and the number of rounds (default 5). The rounds interleave the
// operations and each figure is the fastest round.
import mcl from 'mcl-wasm';

import {bestOfRounds} from './cpu_timer.mjs';

await mcl.init(mcl.BN_SNARK1);

const budgetMs = Number(process.argv[2] ?? 300);
const rounds = Number(process.argv[3] ?? 5);

const P = mcl.hashAndMapToG1('corvex bn254 anchor P');
const Q = mcl.hashAndMapToG2('corvex bn254 anchor Q');
const a = new mcl.Fr();
a.setByCSPRNG();
const aP = mcl.mul(P, a);
const aQ = mcl.mul(Q, a);
const negP = mcl.neg(P);
const check2 = () => mcl.finalExp(mcl.mul(mcl.millerLoop(aP, Q), mcl.millerLoop(negP, aQ))).isOne();
if (!check2() || mcl.pairing(P, Q).isOne()) throw new Error('mcl self-check failed');
const scalars = Array.from({length: 64}, () => {
  const r = new mcl.Fr();
  r.setByCSPRNG();
  return r;
});

const ops = {
  pairing: () => mcl.pairing(P, Q),
  check2,
  g1_mul: (i) => mcl.mul(P, scalars[i & 63]),
};
console.log(JSON.stringify(bestOfRounds(ops, {budgetMs, rounds})));

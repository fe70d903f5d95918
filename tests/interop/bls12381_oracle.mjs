// Independent reference for the BLS12-381 layer. Arguments, in any mix:
//   "a:b"           [a]G1 and [b]G2 in compressed form and the pairing e([a]G1, [b]G2),
//                   printed under "cases"
//   "mul:k:s"       [k·s mod r]G1 and [k·s mod r]G2 compressed (so a multiplication by any
//                   256-bit k of the point [s]G, reduced as the group does), under "muls"
//   "prod:a1.b1,a2.b2,..."  the product of the pairings e([a_i]G1, [b_i]G2) through one
//                   batch with one final exponentiation, under "products"
// Scalars are hex. Pairing values are twelve Fp coefficients (c0.c0.c0, c0.c0.c1,
// c0.c1.c0, ..., c1.c2.c1), each 48 bytes big-endian; all as one JSON document.
import { bls12_381 as bls } from '@noble/curves/bls12-381.js';

const hex = (u8) => Buffer.from(u8).toString('hex');
const fpHex = (x) => x.toString(16).padStart(96, '0');
const fp12Hex = (e) => {
  const out = [];
  for (const c6 of [e.c0, e.c1]) {
    for (const c2 of [c6.c0, c6.c1, c6.c2]) out.push(fpHex(c2.c0), fpHex(c2.c1));
  }
  return out.join('');
};

const G1 = bls.G1.Point.BASE;
const G2 = bls.G2.Point.BASE;
const r = bls.fields.Fr.ORDER;
const g1Of = (k) => (k % r === 0n ? bls.G1.Point.ZERO : G1.multiply(k % r));
const g2Of = (k) => (k % r === 0n ? bls.G2.Point.ZERO : G2.multiply(k % r));
const big = (h) => BigInt('0x' + h);
const cases = [];
const muls = [];
const products = [];
for (const arg of process.argv.slice(2)) {
  if (arg.startsWith('mul:')) {
    const [, k, s] = arg.split(':');
    const ks = (big(k) * big(s)) % r;
    muls.push({ g1: hex(g1Of(ks).toBytes(true)), g2: hex(g2Of(ks).toBytes(true)) });
  } else if (arg.startsWith('prod:')) {
    const pairs = arg.slice(5).split(',').map((t) => {
      const [a, b] = t.split('.');
      return { g1: g1Of(big(a)), g2: g2Of(big(b)) };
    });
    // A term with an identity point contributes one; this library refuses such terms
    // in a batch, so they are left out here.
    products.push(fp12Hex(bls.pairingBatch(pairs.filter((t) => !t.g1.is0() && !t.g2.is0()))));
  } else {
    const [a, b] = arg.split(':');
    const P = G1.multiply(big(a));
    const Q = G2.multiply(big(b));
    cases.push({ a, b, g1: hex(P.toBytes(true)), g2: hex(Q.toBytes(true)),
                 pairing: fp12Hex(bls.pairing(P, Q)) });
  }
}
console.log(JSON.stringify({
  g1: hex(G1.toBytes(true)),
  g2: hex(G2.toBytes(true)),
  pairing: fp12Hex(bls.pairing(G1, G2)),
  cases,
  muls,
  products,
}));

// Independent reference for the BLS12-381 layer: for each pair of scalars (hex) given
// on the command line as "a:b", prints [a]G1 and [b]G2 in compressed form and the
// pairing e([a]G1, [b]G2) as its twelve Fp coefficients (c0.c0.c0, c0.c0.c1, c0.c1.c0,
// ..., c1.c2.c1), each 48 bytes big-endian, all as one JSON document.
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
const cases = process.argv.slice(2).map((arg) => {
  const [a, b] = arg.split(':').map((h) => BigInt('0x' + h));
  const P = G1.multiply(a);
  const Q = G2.multiply(b);
  return { a: arg.split(':')[0], b: arg.split(':')[1], g1: hex(P.toBytes(true)),
           g2: hex(Q.toBytes(true)), pairing: fp12Hex(bls.pairing(P, Q)) };
});
console.log(JSON.stringify({
  g1: hex(G1.toBytes(true)),
  g2: hex(G2.toBytes(true)),
  pairing: fp12Hex(bls.pairing(G1, G2)),
  cases,
}));

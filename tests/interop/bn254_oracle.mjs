// Independent reference for the BN254 layer (@noble/curves bn254, EIP-196/197 forms).
// Reads a JSON array of requests on standard input and prints a JSON array of answers,
// one per request, in order. Points are hex in the EIP-196/197 encodings (G1: x || y;
// G2: x_im || x_re || y_im || y_re; all zeros for infinity); scalars are hex.
//   {"op":"g1mul","p":P,"k":K}    -> encoding of K·P, or null when P does not decode
//   {"op":"g1add","a":A,"b":B}    -> encoding of A + B, or null
//   {"op":"g2mul","q":Q,"k":K}    -> encoding of K·Q, or null when Q does not decode
//   {"op":"check","pairs":[[P,Q],...]} -> true/false, or null when a point does not decode
// Pairing values themselves are not compared: implementations may raise to different
// multiples of (p^12 - 1)/n in the final exponentiation, which changes the GF(p^12) value
// but not whether a product is one.
import {bn254} from '@noble/curves/bn254.js';

const {G1, G2, fields} = bn254;
const {Fp2} = fields;
const big = (h) => BigInt('0x' + (h.length ? h : '0'));
const hex32 = (x) => x.toString(16).padStart(64, '0');
const isZero = (h) => /^0*$/.test(h);

function g1(h) {
  if (isZero(h)) return G1.Point.ZERO;
  const p = G1.Point.fromAffine({x: big(h.slice(0, 64)), y: big(h.slice(64, 128))});
  p.assertValidity();
  return p;
}
function g2(h) {
  if (isZero(h)) return G2.Point.ZERO;
  const w = [0, 1, 2, 3].map((i) => big(h.slice(64 * i, 64 * i + 64)));
  const p =
      G2.Point.fromAffine({x: Fp2.fromBigTuple([w[1], w[0]]), y: Fp2.fromBigTuple([w[3], w[2]])});
  p.assertValidity();
  return p;
}
const enc1 = (p) => {
  if (p.is0()) return '0'.repeat(128);
  const a = p.toAffine();
  return hex32(a.x) + hex32(a.y);
};
const enc2 = (p) => {
  if (p.is0()) return '0'.repeat(256);
  const a = p.toAffine();
  return hex32(a.x.c1) + hex32(a.x.c0) + hex32(a.y.c1) + hex32(a.y.c0);
};
// Scalars reduced modulo n first, as the precompile does; 0 gives infinity.
const mul = (p, k) => {
  const r = big(k) % bn254.fields.Fr.ORDER;
  return r === 0n ? p.constructor.ZERO : p.multiply(r);
};
const attempt = (f) => {
  try {
    return f();
  } catch {
    return null;
  }
};

const answer = {
  g1mul: (r) => attempt(() => enc1(mul(g1(r.p), r.k))),
  g1add: (r) => attempt(() => enc1(g1(r.a).add(g1(r.b)))),
  g2mul: (r) => attempt(() => enc2(mul(g2(r.q), r.k))),
  check: (r) => attempt(() => {
    const pairs = r.pairs.map(([p, q]) => ({g1: g1(p), g2: g2(q)}));
    const live = pairs.filter((x) => !x.g1.is0() && !x.g2.is0());
    if (live.length === 0) return true;
    return fields.Fp12.eql(bn254.pairingBatch(live), fields.Fp12.ONE);
  }),
};

let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const requests = JSON.parse(input);
  console.log(JSON.stringify(requests.map((r) => answer[r.op](r))));
});

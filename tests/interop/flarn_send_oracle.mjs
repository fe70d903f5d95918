// Independent check of a signed send (@noble/curves, @noble/hashes): reads one JSON list
// of tasks on standard input and writes one JSON list of answers, in order:
//   {"signBytes": hex, "sig": 65-byte hex r||s||v (v 0/1)}
//     -> {"signer": "0x" and 40 lower-case hex digits of the key that made the signature
//         over Keccak-256(signBytes), "valid": the signature verifies under that key}
import { secp256k1 } from '@noble/curves/secp256k1.js'
import { keccak_256 } from '@noble/hashes/sha3.js'
import { readFileSync } from 'node:fs'

const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'))
const hex = (u8) => Buffer.from(u8).toString('hex')

const out = []
for (const t of JSON.parse(readFileSync(0, 'utf8'))) {
  const hash = keccak_256(fromHex(t.signBytes))
  const sig = fromHex(t.sig)
  const rec = new Uint8Array(65)
  rec[0] = sig[64]
  rec.set(sig.subarray(0, 64), 1)
  const pub = secp256k1.recoverPublicKey(rec, hash, { prehash: false })
  const full = secp256k1.Point.fromBytes(pub).toBytes(false)
  const signer = '0x' + hex(keccak_256(full.subarray(1)).subarray(12))
  const valid = secp256k1.verify(sig.subarray(0, 64), hash, full, { prehash: false, format: 'compact' })
  out.push({ signer, valid })
}
process.stdout.write(JSON.stringify(out) + '\n')

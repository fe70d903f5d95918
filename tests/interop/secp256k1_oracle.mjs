// Independent secp256k1 signer and recoverer for the differential tests.
// stdin: one JSON object per line
//   {"op":"sign","key":hex,"hash":hex}      -> {"noble":rsv hex,"ethers":rsv hex}
//   {"op":"recover","hash":hex,"sig":rsv}   -> {"pub":65-byte hex}
//   {"op":"ethsign","key":hex,"hash":hex}   -> {"sig":rsv hex with v 27/28}
//   {"op":"create","from":hex,"nonce":dec}   -> {"addr":EIP-55 contract address}
import { secp256k1 } from '@noble/curves/secp256k1.js'
import { SigningKey, getCreateAddress } from 'ethers'
import { createInterface } from 'node:readline'

const hex = (b) => Buffer.from(b).toString('hex')
const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  if (!line.trim()) continue
  const req = JSON.parse(line)
  let out
  if (req.op === 'sign') {
    const key = Buffer.from(req.key, 'hex')
    const hash = Buffer.from(req.hash, 'hex')
    const sig = secp256k1.sign(hash, key, { prehash: false, lowS: true, format: 'recovered' })
    // noble's recovered format is recovery byte first, then r || s.
    const noble = hex(sig.slice(1)) + sig[0].toString(16).padStart(2, '0')
    const es = new SigningKey('0x' + req.key).sign('0x' + req.hash)
    const ethers = es.r.slice(2) + es.s.slice(2) + (es.yParity).toString(16).padStart(2, '0')
    out = { noble, ethers }
  } else if (req.op === 'recover') {
    const sig = Buffer.from(req.sig, 'hex')
    const rec = Buffer.concat([Buffer.from([sig[64]]), sig.subarray(0, 64)])
    const pub = secp256k1.recoverPublicKey(rec, Buffer.from(req.hash, 'hex'), { prehash: false })
    out = { pub: hex(pub.length === 33 ? secp256k1.Point.fromBytes(pub).toBytes(false) : pub) }
  } else if (req.op === 'create') {
    out = { addr: getCreateAddress({ from: '0x' + req.from, nonce: BigInt(req.nonce) }) }
  } else if (req.op === 'ethsign') {
    const es = new SigningKey('0x' + req.key).sign('0x' + req.hash)
    out = { sig: es.r.slice(2) + es.s.slice(2) + es.v.toString(16).padStart(2, '0') }
  }
  process.stdout.write(JSON.stringify(out) + '\n')
}

// Independent checks of the chain node's RPC answers (ethers, @noble/curves,
// @ethereumjs/rlp). Reads one JSON list of tasks on standard input and writes one JSON
// list of answers, in order:
//   {"op":"verifyMessage","msg":text,"sig":hex65}  -> {"address"}: ethers.verifyMessage
//                                                    after adding 27 to V
//   {"op":"summary","summary":text}                -> {"length","checkOk","popOk",
//        "signer","address"}: the check value against keccak256 of the first 460
//        characters, the proof of possession under the BLS key (noble, signature tag),
//        and the signer of the Keccak-256 of the proof bytes
//   {"op":"rlp","hex":h}                           -> {"items"}: the RLP values of the
//        bytes, one after another, byte strings as hex and lists as arrays
import { bls12_381 } from '@noble/curves/bls12-381.js'
import { RLP } from '@ethereumjs/rlp'
import { SigningKey, computeAddress, getAddress, keccak256, toUtf8Bytes, verifyMessage } from 'ethers'
import { readFileSync } from 'node:fs'

const DST = 'BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_'
const bls = bls12_381.longSignatures
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'))
const hex = (u8) => Buffer.from(u8).toString('hex')
const plusV27 = (h) => { const b = Buffer.from(h, 'hex'); b[64] += 27; return '0x' + b.toString('hex') }
const tree = (v) => Array.isArray(v) ? v.map(tree) : hex(v)

const out = []
for (const t of JSON.parse(readFileSync(0, 'utf8'))) {
  if (t.op === 'verifyMessage') {
    out.push({ address: verifyMessage(t.msg, plusV27(t.sig)) })
  } else if (t.op === 'summary') {
    const s = t.summary
    const A = s.slice(0, 42), B = s.slice(42, 138), C = s.slice(138, 330), D = s.slice(330, 460)
    const E = s.slice(460)
    let popOk = false
    try { popOk = bls.verify(fromHex(C), bls.hash(fromHex(B), DST), fromHex(B)) } catch { popOk = false }
    const pub = SigningKey.recoverPublicKey(keccak256('0x' + C), plusV27(D))
    out.push({ length: s.length, checkOk: keccak256(toUtf8Bytes(s.slice(0, 460))).slice(2) === E,
               popOk, signer: computeAddress(pub), address: A, checksummed: getAddress(A) === A })
  } else if (t.op === 'rlp') {
    let rest = fromHex(t.hex)
    const items = []
    while (rest.length) {
      const { data, remainder } = RLP.decode(rest, true)
      items.push(tree(data))
      rest = remainder
    }
    out.push({ items })
  } else {
    throw new Error('unknown op ' + t.op)
  }
}
process.stdout.write(JSON.stringify(out))

// Independent answers for the transaction tests of chain/ledger/types, from ethers
// (legacy transaction hashing, Keccak-256, secp256k1 recovery) and @ethereumjs/rlp.
// Reads on standard input
//   {"eth":  [{"sequence": "<dec>", "gasPrice": "<dec>", "gas": "<dec>",
//              "to": "0x.." | null, "value": "<dec>", "data": "0x..",
//              "chainID": "<string>", "height": "<dec>"}],
//    "wire": ["<hex>", ...],
//    "sign": [{"hex": "<sign bytes hex>", "sig": "<65-byte r||s||v hex, v 0/1>"}],
//    "signed": [{<an "eth" entry>, "sig": "<65-byte r||s||v hex, v 27/28>"}]}
// and writes
//   {"eth":  ["0x<unsigned hash>", ...],
//    "wire": [{"code": "<hex>", "body": <nested hex arrays>, "rest": "<hex>"}],
//    "sign": [{"items": <nested hex arrays>, "chainID": "<string>", "wire": "<hex>",
//              "signer": "0x<EIP-55>"}],
//    "signed": ["0x<hash of the signed legacy transaction>", ...]}
//
// The legacy transaction an "eth" entry stands for has nonce sequence - 1 (wrapping at
// 2^64) and the chain number of the chain-ID string at the height, computed here from
// the mapping's own rules. Nonces beyond ethers' safe-integer range are hashed as the
// nine-item list through @ethereumjs/rlp instead.
import { RLP } from '@ethereumjs/rlp'
import { Transaction, keccak256, recoverAddress, Signature, toUtf8Bytes } from 'ethers'

let input = ''
for await (const chunk of process.stdin) input += chunk
const req = JSON.parse(input)

const hex = (b) => Buffer.from(b).toString('hex')
const fromHex = (h) => Uint8Array.from(Buffer.from(h.replace(/^0x/, ''), 'hex'))
const nested = (x) => (Array.isArray(x) ? x.map(nested) : hex(x))
// Big-endian bytes without leading zeros; none for 0.
const beBytes = (v) => {
  if (v === 0n) return new Uint8Array()
  let h = v.toString(16)
  if (h.length % 2) h = '0' + h
  return fromHex(h)
}

function chainNumber(id, height) {
  const table = { mainnet: 1n, testnet_halvern: 3n, testnet_trindle: 4n, testnet: 5n, privatenet: 6n }
  const base = id in table ? table[id] : BigInt(keccak256(toUtf8Bytes(id)))
  if (height < 11354820n) return base
  if (height >= 17790756n) {
    const m = /^qrsub([+-]?[0-9]+)$/.exec(id)
    if (m && id[5] !== '0') {
      const n = BigInt(m[1])
      if (n >= 1000n && n <= 9223372036854775807n) return n
    }
  }
  return base + 360n
}

function legacy(e, signature) {
  return Transaction.from({
    type: 0,
    nonce: Number((BigInt(e.sequence) + (1n << 64n) - 1n) % (1n << 64n)),
    gasPrice: BigInt(e.gasPrice),
    gasLimit: BigInt(e.gas),
    to: e.to,
    value: BigInt(e.value),
    data: e.data,
    chainId: chainNumber(e.chainID, BigInt(e.height)),
    signature,
  })
}

const signed = (req.signed ?? []).map((e) => {
  const raw = fromHex(e.sig)
  const signature = Signature.from({
    r: '0x' + hex(raw.slice(0, 32)),
    s: '0x' + hex(raw.slice(32, 64)),
    v: raw[64],
  })
  return legacy(e, signature).hash
})

const eth = (req.eth ?? []).map((e) => {
  const nonce = (BigInt(e.sequence) + (1n << 64n) - 1n) % (1n << 64n)
  const chainId = chainNumber(e.chainID, BigInt(e.height))
  if (nonce <= BigInt(Number.MAX_SAFE_INTEGER)) {
    return legacy(e, null).unsignedHash
  }
  const list = [beBytes(nonce), beBytes(BigInt(e.gasPrice)), beBytes(BigInt(e.gas)),
    e.to ? fromHex(e.to) : new Uint8Array(), beBytes(BigInt(e.value)), fromHex(e.data),
    beBytes(chainId), new Uint8Array(), new Uint8Array()]
  return keccak256(RLP.encode(list))
})

const wire = (req.wire ?? []).map((h) => {
  const first = RLP.decode(fromHex(h), true)
  const second = RLP.decode(first.remainder, true)
  return { code: hex(first.data), body: nested(second.data), rest: hex(second.remainder) }
})

const sign = (req.sign ?? []).map(({ hex: h, sig }) => {
  const items = RLP.decode(fromHex(h))
  const id = RLP.decode(items[5], true)
  const raw = fromHex(sig)
  const signature = Signature.from({
    r: '0x' + hex(raw.slice(0, 32)),
    s: '0x' + hex(raw.slice(32, 64)),
    v: 27 + raw[64],
  })
  return {
    items: nested(items),
    chainID: Buffer.from(id.data).toString('utf8'),
    wire: hex(id.remainder),
    signer: recoverAddress(keccak256('0x' + h), signature),
  }
})

process.stdout.write(JSON.stringify({ eth, wire, sign, signed }))

// Independent reading of block-record encodings, driven by chain/core/block_header_test.cpp.
//
//   node block_header_oracle.mjs < {"encodings": [hex, ...]}
//     Decodes each encoding with @ethereumjs/rlp and prints, in input order, one JSON array
//     of {"items": D} (D: the top-level list's items, byte strings as hex and lists as
//     arrays) or {"error": text} when the bytes are not one well-formed RLP value.
import { RLP } from '@ethereumjs/rlp'
import { readFileSync } from 'node:fs'

const toHex = (b) => Buffer.from(b).toString('hex')
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'))

function form(x) {
  if (Array.isArray(x)) return x.map(form)
  return toHex(x)
}

const input = JSON.parse(readFileSync(0, 'utf8'))
const out = input.encodings.map((h) => {
  try {
    const v = RLP.decode(fromHex(h))
    if (!Array.isArray(v)) return { error: 'not a list' }
    return { items: form(v) }
  } catch (e) {
    return { error: String(e.message) }
  }
})
process.stdout.write(JSON.stringify(out) + '\n')

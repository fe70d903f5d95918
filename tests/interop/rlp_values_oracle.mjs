// Splits byte strings into their RLP values with @ethereumjs/rlp, for wire forms that are
// one value (a record) or several values back to back (a sync message: ID, then record).
//
//   node rlp_values_oracle.mjs < {"inputs": [H, ...]}
//   -> [{"values": [D, ...]} or {"error": "..."}, ...]
//
// H: hex bytes. D: a decoded value, a hex string for a byte string and an array for a
// list. Decoding reads one value after another until no bytes are left.
import { RLP } from '@ethereumjs/rlp'
import { readFileSync } from 'node:fs'

const toHex = (b) => Buffer.from(b).toString('hex')
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'))

function decodedForm(x) {
  if (Array.isArray(x)) return x.map(decodedForm)
  return toHex(x)
}

function split(hex) {
  let rest = fromHex(hex)
  const values = []
  try {
    while (rest.length > 0) {
      const { data, remainder } = RLP.decode(rest, true)
      values.push(decodedForm(data))
      rest = remainder
    }
  } catch (e) {
    return { error: e.message }
  }
  return { values }
}

const input = JSON.parse(readFileSync(0, 'utf8'))
process.stdout.write(JSON.stringify(input.inputs.map(split)))

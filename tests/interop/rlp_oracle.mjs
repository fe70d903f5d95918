// Differential peer for the RLP codec: @ethereumjs/rlp, an independent implementation.
//
//   node rlp_oracle.mjs check   < {"cases":[{"v":V,"hex":H,"d":D}],"mutants":[H]}
//     For each case: encodes V and compares with H; decodes H and compares with D.
//     For each mutant: whether decoding accepts it.
//     V: a hex string is a byte string, an array a list, {"u":"123"} an integer.
//     D: the decoded form (hex strings and arrays).
//   node rlp_oracle.mjs gen SEED COUNT
//     Makes COUNT random nested values from SEED and prints [{"d":D,"hex":H}].
import { RLP } from '@ethereumjs/rlp'
import { readFileSync } from 'node:fs'

const toHex = (b) => Buffer.from(b).toString('hex')
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'))

function build(v) {
  if (Array.isArray(v)) return v.map(build)
  if (typeof v === 'object') return BigInt(v.u)
  return fromHex(v)
}

function decodedForm(x) {
  if (Array.isArray(x)) return x.map(decodedForm)
  return toHex(x)
}

function check(input) {
  const mismatches = []
  input.cases.forEach((c, i) => {
    const enc = toHex(RLP.encode(build(c.v)))
    if (enc !== c.hex) mismatches.push({ i, what: 'encode', js: enc, cpp: c.hex })
    let dec
    try {
      dec = JSON.stringify(decodedForm(RLP.decode(fromHex(c.hex))))
    } catch (e) {
      dec = 'error: ' + e.message
    }
    if (dec !== JSON.stringify(c.d)) mismatches.push({ i, what: 'decode', js: dec })
  })
  const accepted = input.mutants.map((h) => {
    try {
      RLP.decode(fromHex(h))
      return true
    } catch {
      return false
    }
  })
  return { checked: input.cases.length, mismatches, accepted }
}

// mulberry32: small, seeded, the same on every machine.
function rng(seed) {
  let a = Number(BigInt(seed) & 0xffffffffn) >>> 0
  return (n) => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return (((t ^ (t >>> 14)) >>> 0) % n)
  }
}

function gen(seed, count) {
  const r = rng(seed)
  const bytes = () => {
    const k = r(10)
    const n = k < 3 ? r(2) : k < 9 ? r(60) : r(1200)
    const b = new Uint8Array(n)
    for (let i = 0; i < n; i++) b[i] = r(4) === 0 ? r(0x80) : r(256)
    return b
  }
  const value = (depth) => {
    if (depth < 4 && r(3) === 0) {
      const n = r(8) === 0 ? r(20) : r(5)
      const l = []
      for (let i = 0; i < n; i++) l.push(value(depth + 1))
      return l
    }
    return bytes()
  }
  const out = []
  for (let i = 0; i < count; i++) {
    const v = value(0)
    out.push({ d: decodedForm(v), hex: toHex(RLP.encode(v)) })
  }
  return out
}

const mode = process.argv[2]
if (mode === 'check') {
  process.stdout.write(JSON.stringify(check(JSON.parse(readFileSync(0, 'utf8')))))
} else if (mode === 'gen') {
  process.stdout.write(JSON.stringify(gen(process.argv[3], Number(process.argv[4]))))
} else {
  process.stderr.write('usage: rlp_oracle.mjs check | gen SEED COUNT\n')
  process.exit(2)
}

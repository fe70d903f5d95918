// Multiaddr oracle for platform/libp2p/interop_test.cpp: reads one JSON string per line (a
// multiaddr text) and prints, per line, whether @multiformats/multiaddr accepts it, its binary
// form, and the text of that binary form read back (the canonical text).
import './shim.mjs'
import { createInterface } from 'node:readline'
import { multiaddr } from '@multiformats/multiaddr'

const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  if (!line.trim()) continue
  const text = JSON.parse(line)
  let out
  try {
    const m = multiaddr(text)
    out = { ok: true, hex: Buffer.from(m.bytes).toString('hex'), canonical: multiaddr(m.bytes).toString() }
  } catch (e) {
    out = { ok: false, error: String(e) }
  }
  process.stdout.write(JSON.stringify(out) + '\n')
}

// GELF 1.1 UDP receiver for relay/common/setup_log_test.cpp: reads the datagrams a
// collector received, one hex line each, reassembles chunked messages (magic 1e 0f,
// 8-byte message ID, sequence number, count) as GELF 1.1 lays chunks out, inflates
// gzip (1f 8b) or zlib (78) payloads with Node's zlib, and prints one JSON line per
// complete message: its member names in order and the parsed object. Chunk sets left
// incomplete are printed as {"incomplete": id}.
import { createInterface } from 'node:readline'
import { gunzipSync, inflateSync } from 'node:zlib'

const pending = new Map()
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

function decode (payload) {
  let text
  if (payload[0] === 0x1f && payload[1] === 0x8b) text = gunzipSync(payload).toString('utf8')
  else if (payload[0] === 0x78) text = inflateSync(payload).toString('utf8')
  else text = payload.toString('utf8')
  const msg = JSON.parse(text)
  out({ keys: Object.keys(msg), msg, compressed: payload.length })
}

const rl = createInterface({ input: process.stdin })
for await (const line of rl) {
  if (!line.trim()) continue
  const d = Buffer.from(line.trim(), 'hex')
  if (d[0] === 0x1e && d[1] === 0x0f) {
    const id = d.subarray(2, 10).toString('hex')
    const seq = d[10]
    const count = d[11]
    if (count > 128 || seq >= count) { out({ invalid: id }); continue }
    if (!pending.has(id)) pending.set(id, { count, parts: new Map() })
    const p = pending.get(id)
    p.parts.set(seq, d.subarray(12))
    if (p.parts.size === p.count) {
      pending.delete(id)
      const parts = []
      for (let i = 0; i < p.count; i++) parts.push(p.parts.get(i))
      decode(Buffer.concat(parts))
    }
  } else {
    decode(d)
  }
}
for (const id of pending.keys()) out({ incomplete: id })

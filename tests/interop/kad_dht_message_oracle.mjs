// The DHT message codec of @libp2p/kad-dht as an oracle for platform/libp2p/kaddht.
// stdin: a JSON array of hex strings (our encodings). stdout: a JSON array, one entry per
// input: {"fields": what the js codec read, "hex": the js codec's own encoding of it}, or
// {"error": text} when it refused the bytes.
import './shim.mjs'
import { readFileSync } from 'node:fs'
import { Message, Record } from './node_modules/@libp2p/kad-dht/dist/src/message/dht.js'

const hex = (b) => Buffer.from(b ?? new Uint8Array()).toString('hex')
const peer = (p) => ({ id: hex(p.id), addrs: p.multiaddrs.map(hex), connection: p.connection ?? 'NOT_CONNECTED' })
const out = JSON.parse(readFileSync(0, 'utf8')).map((h) => {
  try {
    const m = Message.decode(Buffer.from(h, 'hex'))
    const r = m.record == null ? null : Record.decode(m.record)
    const fields = {
      type: m.type ?? 'PUT_VALUE',
      key: hex(m.key),
      record: r == null ? null : { key: hex(r.key), value: hex(r.value), timeReceived: r.timeReceived ?? '' },
      closer: m.closer.map(peer),
      providers: m.providers.map(peer),
      clusterLevel: m.clusterLevel ?? 0
    }
    return { fields, hex: hex(Message.encode(m)) }
  } catch (e) {
    return { error: String(e) }
  }
})
process.stdout.write(JSON.stringify(out) + '\n')

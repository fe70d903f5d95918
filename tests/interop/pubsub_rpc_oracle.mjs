// Independent peer for the pubsub RPC codec and its stream frames: the RPC codec of
// @libp2p/gossipsub (the published schema) and it-length-prefixed.
//
//   node pubsub_rpc_oracle.mjs decode   < {"bodies":[H...]}
//     Decodes each RPC body H and prints [{"ok":true,"rpc":R,"hex":E}] or {"ok":false,...},
//     where R is the decoded RPC as JSON (bytes in hex) and E its encoding again.
//   node pubsub_rpc_oracle.mjs encode
//     Prints {"hex":H} for the fixed RPC built below (the C++ test knows what it holds).
//   node pubsub_rpc_oracle.mjs frames MAX < {"stream":H}
//     Splits the byte stream H into frames with maxDataLength MAX; prints
//     {"frames":[H...],"error":NAME or null}.
//   node pubsub_rpc_oracle.mjs lp-encode < {"bodies":[H...]}
//     Prints {"stream":H}: the bodies framed one after another.
import './shim.mjs'
import { RPC } from '@libp2p/gossipsub/message'
import * as lp from 'it-length-prefixed'
import { readFileSync } from 'node:fs'

const toHex = (b) => Buffer.from(b).toString('hex')
const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'))
const input = () => JSON.parse(readFileSync(0, 'utf8'))

function plain(v) {
  if (v instanceof Uint8Array) return toHex(v)
  if (Array.isArray(v)) return v.map(plain)
  if (v !== null && typeof v === 'object') {
    const out = {}
    for (const [k, x] of Object.entries(v)) {
      if (x !== undefined) out[k] = typeof x === 'bigint' ? x.toString() : plain(x)
    }
    return out
  }
  return v
}

async function main() {
  const cmd = process.argv[2]
  if (cmd === 'decode') {
    const out = input().bodies.map((h) => {
      try {
        const rpc = RPC.decode(fromHex(h))
        return { ok: true, rpc: plain(rpc), hex: toHex(RPC.encode(rpc)) }
      } catch (e) {
        return { ok: false, error: String(e) }
      }
    })
    console.log(JSON.stringify(out))
  } else if (cmd === 'encode') {
    const rpc = {
      subscriptions: [{ subscribe: true, topic: 'live' }, { subscribe: false, topic: '' }],
      messages: [{
        from: fromHex('0024080112201234'),
        data: new Uint8Array(0),
        seqno: fromHex('0000000000000001'),
        topic: 'live',
      }],
      control: {
        ihave: [{ topicID: 'live', messageIDs: [fromHex('abcd'), fromHex('')] }],
        iwant: [{ messageIDs: [fromHex('01')] }],
        graft: [{ topicID: 'g' }],
        prune: [{ topicID: 'p', peers: [{ peerID: fromHex('0102'), signedPeerRecord: fromHex('') }], backoff: 60 }],
        idontwant: [],
      },
    }
    console.log(JSON.stringify({ hex: toHex(RPC.encode(rpc)) }))
  } else if (cmd === 'frames') {
    const max = Number(process.argv[3])
    const frames = []
    let error = null
    try {
      for await (const f of lp.decode([fromHex(input().stream)], { maxDataLength: max })) {
        frames.push(toHex(f.subarray()))
      }
    } catch (e) {
      error = e.name
    }
    console.log(JSON.stringify({ frames, error }))
  } else if (cmd === 'lp-encode') {
    const chunks = []
    for await (const c of lp.encode(input().bodies.map(fromHex))) chunks.push(toHex(c.subarray()))
    console.log(JSON.stringify({ stream: chunks.join('') }))
  } else {
    throw new Error(`unknown command ${cmd}`)
  }
}

main().catch((e) => { console.error(e); process.exit(1) })

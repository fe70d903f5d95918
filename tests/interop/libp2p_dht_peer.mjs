// A js-libp2p peer with @libp2p/kad-dht in server mode, for platform/libp2p/kaddht's interop
// test. It listens on 127.0.0.1, prints {"id","addrs"} as its first line, then answers one
// JSON command per stdin line with one JSON line. Namespaces become CIDs as routing
// discovery makes them: CIDv1, codec raw, sha2-256 of the namespace's bytes.
import './shim.mjs'
import { serveLines } from './json_lines.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ping: ping(),
    // Loopback addresses kept: the default mapper would drop every address of a test peer.
    dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper })
  }
})
const dht = node.services.dht

async function cidOf (ns) {
  return CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(ns)))
}
const within = (ms) => ({ signal: AbortSignal.timeout(ms) })
const info = (p) => ({ id: p.id.toString(), addrs: p.multiaddrs.map((a) => a.toString()) })

const commands = {
  async dial ({ addr }) { const c = await node.dial(multiaddr(addr)); return { peer: c.remotePeer.toString() } },
  async cid ({ ns }) { const c = await cidOf(ns); return { cid: c.toString(), multihash: Buffer.from(c.multihash.bytes).toString('hex') } },
  // Waits until the routing table holds `peer` (admitted after identify and a ping).
  async table ({ peer, timeoutMs }) {
    const end = Date.now() + timeoutMs
    while (true) {
      const found = await dht.routingTable.find(peerIdFromString(peer))
      if (found || Date.now() > end) return { found: found != null, size: dht.routingTable.size }
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
  },
  async provide ({ ns, timeoutMs }) {
    const events = []
    for await (const e of dht.provide(await cidOf(ns), within(timeoutMs))) events.push(e.name)
    return { events: [...new Set(events)] }
  },
  async findProviders ({ ns, timeoutMs }) {
    const providers = []
    try {
      for await (const e of dht.findProviders(await cidOf(ns), within(timeoutMs))) {
        if (e.name === 'PROVIDER') for (const p of e.providers) providers.push(info(p))
      }
    } catch (e) { if (providers.length === 0) throw e }
    return { providers }
  },
  // An answer that carries an address: this peer may know the target already, without
  // addresses yet, from a connection of the target's own (its identify still under way),
  // and then answers from that entry alone; it is asked again until the time is up.
  async findPeer ({ peer, timeoutMs }) {
    const until = Date.now() + timeoutMs
    let bare = null
    while (Date.now() < until) {
      for await (const e of dht.findPeer(peerIdFromString(peer), within(Math.max(1, until - Date.now())))) {
        if (e.name !== 'FINAL_PEER') continue
        if (e.peer.multiaddrs.length > 0) return { peer: info(e.peer) }
        bare = info(e.peer)
      }
      await new Promise((resolve) => setTimeout(resolve, 200))
    }
    if (bare != null) return { peer: bare }
    throw new Error('not found')
  },
  async closest ({ peer, timeoutMs }) {
    const out = []
    for await (const e of dht.getClosestPeers(peerIdFromString(peer).toMultihash().bytes, within(timeoutMs))) {
      if (e.name === 'FINAL_PEER') out.push(e.peer.id.toString())
    }
    return { peers: out }
  },
  async stop () { await node.stop(); setTimeout(() => process.exit(0), 10); return {} }
}

await serveLines({ id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) }, commands)
await node.stop()

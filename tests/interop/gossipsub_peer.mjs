// A js-libp2p peer with the independent gossipsub router, for the mesh router's interop
// test (relay/network/pubsub/gossipsub_interop_test.cpp). It listens on 127.0.0.1, prints
// {"id","addrs"} as its first line, then answers one JSON command per stdin line. It keeps
// every message it receives and the GRAFT/PRUNE events of its mesh.
import './shim.mjs'
import { serveLines } from './json_lines.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import protobuf from 'protobufjs'
import { readFileSync } from 'node:fs'

// The relay node's chat line, from the schema the repository keeps for its stream messages.
const Chat = protobuf.parse(readFileSync('../../relay/common/proto/testdata/pb.proto', 'utf8'))
  .root.lookupType('flarn.proto.Chat')
// A chat line's fields, or null when the bytes are none.
function decodeChat (bytes) {
  try {
    return Chat.toObject(Chat.decode(bytes), { longs: String, defaults: true })
  } catch {
    return null
  }
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    pubsub: gossipsub({ allowPublishToZeroTopicPeers: true, heartbeatInterval: 500 })
  }
})
const ps = node.services.pubsub

const received = []
const events = []
ps.addEventListener('message', (e) => {
  received.push({ topic: e.detail.topic, data: new TextDecoder().decode(e.detail.data) })
})
ps.addEventListener('gossipsub:graft', (e) => events.push({ kind: 'graft', ...e.detail }))
ps.addEventListener('gossipsub:prune', (e) => events.push({ kind: 'prune', ...e.detail }))

// Every message that reaches the router over the wire, with the router's verdict on it
// (observed only: the router's own validation runs unchanged).
const inbound = []
const validate = ps.validateReceivedMessage.bind(ps)
ps.validateReceivedMessage = async (source, rpcMsg) => {
  const r = await validate(source, rpcMsg)
  inbound.push({
    source: source.toString(),
    data: new TextDecoder().decode(rpcMsg.data ?? new Uint8Array(0)),
    bytes: rpcMsg.data ?? new Uint8Array(0),
    signed: rpcMsg.signature != null,
    seqnoBytes: rpcMsg.seqno?.length ?? 0,
    code: r.code,
    error: r.error ?? null
  })
  return r
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
// Polls fn every 100 ms for up to ms; its last value.
async function until (fn, ms) {
  const end = Date.now() + ms
  let v = fn()
  while (!v && Date.now() < end) { await sleep(100); v = fn() }
  return v
}

const commands = {
  async dial ({ addr }) { const c = await node.dial(multiaddr(addr)); return { peer: c.remotePeer.toString() } },
  async subscribe ({ topic }) { ps.subscribe(topic); return {} },
  async unsubscribe ({ topic }) { ps.unsubscribe(topic); return {} },
  async publish ({ topic, data }) {
    const r = await ps.publish(topic, new TextEncoder().encode(data))
    return { recipients: r.recipients.map((p) => p.toString()) }
  },
  // Waits until the peer subscribes to the topic (as this node sees it).
  async subscribers ({ topic, peer, ms }) {
    const ok = await until(() => ps.getSubscribers(topic).some((p) => p.toString() === peer), ms)
    return { found: Boolean(ok) }
  },
  async received ({ data, ms }) {
    const ok = await until(() => received.some((m) => m.data === data), ms)
    return { found: Boolean(ok) }
  },
  // Waits for a message with this data to arrive over the wire, valid or not.
  async inbound ({ data, ms }) {
    const m = await until(() => inbound.find((x) => x.data === data), ms)
    if (!m) return { found: false, message: null }
    const { bytes, ...rest } = m
    return { found: true, message: rest }
  },
  // A chat line made and published by this node (protobufjs encodes it).
  async publishchat ({ topic, chat }) {
    const r = await ps.publish(topic, Chat.encode(Chat.fromObject(chat)).finish())
    return { recipients: r.recipients.map((p) => p.toString()) }
  },
  // Raw bytes given in hex, published as they are.
  async publishhex ({ topic, hex }) {
    const r = await ps.publish(topic, Uint8Array.from(Buffer.from(hex, 'hex')))
    return { recipients: r.recipients.map((p) => p.toString()) }
  },
  // Waits for a chat line with this body to arrive over the wire; its decoded fields.
  async inboundchat ({ body, ms }) {
    const m = await until(() => inbound.find((x) => decodeChat(x.bytes)?.body === body), ms)
    if (!m) return { found: false }
    const { bytes, ...rest } = m
    return { found: true, message: rest, chat: decodeChat(bytes) }
  },
  async mesh ({ topic }) { return { peers: ps.getMeshPeers(topic) } },
  async waitmesh ({ topic, peer, present, ms }) {
    const ok = await until(() => ps.getMeshPeers(topic).includes(peer) === present, ms)
    return { reached: Boolean(ok) }
  },
  async events () { return { events } },
  async score ({ peer }) { return { score: ps.getScore(peer) } },
  async stop () { await node.stop(); return {} }
}

await serveLines({ id: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) }, commands)
await node.stop()

// A js-libp2p peer (TCP, Noise, yamux, identify and identify push, ping) for platform/libp2p/host/interop_test.cpp.
// It listens on 127.0.0.1, prints {"id","addrs"} as its first line, then answers one JSON
// command per stdin line with one JSON line. It serves /corvex/echo/1.0.0 (echo until the
// end) and /corvex/hold/1.0.0 (reads until the stream ends or fails, and remembers which);
// "handle" registers further protocols later, which identify push announces.
import './shim.mjs'
import { serveLines } from './json_lines.mjs'
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/corvex/echo/1.0.0'
const HOLD = '/corvex/hold/1.0.0'
const limits = { maxInboundStreams: 256, maxOutboundStreams: 256 }

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // Up to eight pings of the keep-alive below may wait at once (one every 20 s, each
  // answered within 120 s); the ping service's own limit is one.
  services: { identify: identify(), identifyPush: identifyPush(), ping: ping({ maxOutboundStreams: 8 }) },
  // Keep-alive pings every 20 s, a missed answer ends the connection; the answer may take up
  // to 120 s, so that a busy machine during the bulk transfers is not taken for a dead peer:
  // this process decrypts 200 MiB on one thread, and its ping's answer waits behind all
  // that the streams' windows let in before it (at a load of 30, more than 30 s).
  connectionMonitor: {
    enabled: true,
    pingInterval: 20000,
    abortConnectionOnPingFailure: true,
    pingTimeout: { initialValue: 120000, minTimeout: 120000, maxTimeout: 120000 }
  }
})

const holds = []
const holdWaiters = new Set()
function holdChanged () { for (const w of holdWaiters) w() }
await node.handle(ECHO, async (stream) => {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk.subarray ? chunk.subarray() : chunk)) await stream.onDrain()
    }
    await stream.close()
  } catch (e) {
    stream.abort(e)
  }
}, limits)
await node.handle(HOLD, async (stream) => {
  const h = { status: 'open' }
  holds.push(h)
  holdChanged()
  try {
    for await (const _ of stream) { /* drain */ }
    h.status = stream.status === 'reset' || stream.status === 'aborted' ? 'reset' : 'ended'
  } catch (e) {
    h.status = 'reset'
  }
  holdChanged()
}, limits)

// The bytes of stream `seed`, made 64 KiB at a time as they are sent: a chain of SHA-256
// blocks. Made all at once for 100 streams, they kept this process's event loop busy for
// seconds on a loaded machine, during which neither side's keep-alive pings were answered.
function * patternChunks (seed, size) {
  let block = createHash('sha256').update(String(seed)).digest()
  for (let i = 0; i < size; i += 65536) {
    const n = Math.min(65536, size - i)
    const out = new Uint8Array(n)
    for (let j = 0; j < n; j += 32) {
      out.set(block.subarray(0, Math.min(32, n - j)), j)
      block = createHash('sha256').update(block).digest()
    }
    yield out
  }
}

// One stream echoed; null when it came back whole, else the step that failed and why.
async function echoOnce (peer, size, seed, timeoutMs) {
  let step = 'open'
  const signal = AbortSignal.timeout(timeoutMs)
  try {
    const stream = await node.dialProtocol(peer, ECHO, { ...limits, signal })
    const sent = createHash('sha256')
    let got = 0
    const reading = (async () => {
      const h = createHash('sha256')
      for await (const chunk of stream) { const b = chunk.subarray ? chunk.subarray() : chunk; h.update(b); got += b.length }
      return h.digest('hex')
    })()
    reading.catch(() => {})  // awaited below; a failure before that must not end the process
    // The whole exchange is bounded: past the deadline the stream is aborted, which ends
    // the read below with the step it was in.
    const abort = () => stream.abort(new Error(`timed out after ${timeoutMs} ms in ${step}`))
    signal.addEventListener('abort', abort, { once: true })
    step = 'write'
    for (const chunk of patternChunks(seed, size)) {
      sent.update(chunk)
      if (!stream.send(chunk)) await stream.onDrain({ signal })
      await new Promise((resolve) => setImmediate(resolve))  // other work between chunks
    }
    await stream.close({ signal })
    step = 'read'
    const digest = await reading
    signal.removeEventListener('abort', abort)
    if (got !== size) return { step, error: `read ${got} bytes of ${size}` }
    if (digest !== sent.digest('hex')) return { step, error: 'bytes differ' }
    return null
  } catch (e) {
    return { step, error: String(e) }
  }
}

const peerOf = (s) => peerIdFromString(s)
const commands = {
  async dial ({ addr }) { const c = await node.dial(multiaddr(addr)); return { peer: c.remotePeer.toString() } },
  async ping ({ peer }) { return { rtt: await node.services.ping.ping(peerOf(peer)) } },
  async peer ({ peer, want }) {
    for (let i = 0; i < 100; i++) {
      try {
        const p = await node.peerStore.get(peerOf(peer))
        if (!want || p.protocols.includes(want)) {
          return { protocols: p.protocols, addrs: p.addresses.map((a) => a.multiaddr.toString()) }
        }
      } catch (e) { }
      await new Promise((resolve) => setTimeout(resolve, 100))
    }
    throw new Error('peer not identified')
  },
  async echo ({ peer, n, size, timeoutMs }) {
    const out = await Promise.all(Array.from({ length: n }, (_, i) => echoOnce(peerOf(peer), size, i, timeoutMs)))
    const failures = []
    out.forEach((f, i) => { if (f) failures.push({ stream: i, ...f }) })
    return { good: n - failures.length, failures: failures.slice(0, 10) }
  },
  async reset ({ peer }) {
    const stream = await node.dialProtocol(peerOf(peer), ECHO, limits)
    stream.send(new Uint8Array(1000))
    await new Promise((resolve) => setTimeout(resolve, 100))
    stream.abort(new Error('test reset'))
    return {}
  },
  async holds () { return { holds: holds.map((h) => h.status) } },
  // Registers a protocol while connected; identify push tells the connected peers.
  async handle ({ protocol }) {
    await node.handle(protocol, async (stream) => { await stream.close() }, limits)
    return {}
  },
  // Answers once the hold streams' states are `want` (or with what they are after timeoutMs).
  async waitholds ({ want, timeoutMs }) {
    const now = () => holds.map((h) => h.status)
    const done = () => JSON.stringify(now()) === JSON.stringify(want)
    if (!done()) {
      await new Promise((resolve) => {
        const timer = setTimeout(finish, timeoutMs)
        function finish () { clearTimeout(timer); holdWaiters.delete(check); resolve() }
        function check () { if (done()) finish() }
        holdWaiters.add(check)
      })
    }
    return { holds: now() }
  },
  async connections ({ peer }) { return { n: node.getConnections(peerOf(peer)).filter((c) => c.status === 'open').length } },
  async hangup ({ peer }) { await node.hangUp(peerOf(peer)); return {} },
  async stop () { await node.stop(); setTimeout(() => process.exit(0), 10); return {} }
}

await serveLines({ id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) }, commands)
await node.stop()

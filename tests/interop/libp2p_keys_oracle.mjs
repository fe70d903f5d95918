// Differential oracle for identity keys, peer IDs and signed peer records, driven by
// platform/libp2p/interop_test.cpp.
//
//   node libp2p_keys_oracle.mjs check   < lines of {type, priv, msg, sig, env}
//     For each key we made: re-marshal it, derive its public key and peer ID texts, verify
//     our signature and our sealed peer record, sign the same message, seal our own record.
//   node libp2p_keys_oracle.mjs gen N SEED
//     Makes N keys of each type here (Ed25519 from seeds derived from SEED) and prints the
//     same facts for us to check.
// Bytes are hex; one JSON object per line.
import './shim.mjs'
import { createInterface } from 'node:readline'
import { createHash } from 'node:crypto'
import {
  generateKeyPair, generateKeyPairFromSeed, privateKeyFromProtobuf, privateKeyToProtobuf,
  publicKeyToProtobuf
} from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record'
import { multiaddr } from '@multiformats/multiaddr'

const hex = (b) => Buffer.from(b).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))
const ADDRS = ['/ip4/127.0.0.1/tcp/4001', '/ip6/::1/tcp/4002', '/dns4/localhost/tcp/4003']

async function facts (key, msg) {
  const id = peerIdFromPrivateKey(key)
  const record = new PeerRecord({ peerId: id, multiaddrs: ADDRS.map((a) => multiaddr(a)), seqNumber: 42n })
  const env = await RecordEnvelope.seal(record, key)
  return {
    priv: hex(privateKeyToProtobuf(key)),
    pub: hex(publicKeyToProtobuf(key.publicKey)),
    id: id.toString(),
    cid: id.toCID().toString(),
    msg: hex(msg),
    sig: hex(await key.sign(msg)),
    env: hex(env.marshal())
  }
}

async function openRecord (envHex, id) {
  try {
    const env = await RecordEnvelope.openAndCertify(unhex(envHex), PeerRecord.DOMAIN)
    const rec = PeerRecord.createFromProtobuf(env.payload)
    return rec.peerId.equals(id) && env.publicKey.equals(id.publicKey ?? env.publicKey) &&
      rec.multiaddrs.map((m) => m.toString()).join(',') === ADDRS.join(',') && rec.seqNumber === 42n
  } catch (e) {
    return false
  }
}

const mode = process.argv[2]
if (mode === 'check') {
  const rl = createInterface({ input: process.stdin })
  for await (const line of rl) {
    if (!line.trim()) continue
    const c = JSON.parse(line)
    const out = {}
    try {
      const key = privateKeyFromProtobuf(unhex(c.priv))
      Object.assign(out, await facts(key, unhex(c.msg)))
      out.ours_ok = await key.publicKey.verify(unhex(c.msg), unhex(c.sig))
      const bad = unhex(c.sig); bad[bad.length >> 1] ^= 1
      out.bad_ok = await key.publicKey.verify(unhex(c.msg), bad)
      out.env_ok = await openRecord(c.env, peerIdFromPrivateKey(key))
    } catch (e) {
      out.error = String(e)
    }
    process.stdout.write(JSON.stringify(out) + '\n')
  }
} else if (mode === 'gen') {
  const n = Number(process.argv[3])
  const seed = process.argv[4]
  for (const type of ['Ed25519', 'secp256k1', 'RSA']) {
    const count = type === 'RSA' ? Math.max(1, Math.floor(n / 3)) : n
    const jobs = []
    for (let i = 0; i < count; i++) {
      jobs.push((async () => {
        const key = type === 'Ed25519'
          ? await generateKeyPairFromSeed('Ed25519', createHash('sha256').update(`${seed}/${i}`).digest())
          : await generateKeyPair(type, 2048)
        const msg = createHash('sha256').update(`${seed}/msg/${type}/${i}`).digest().subarray(0, 1 + (i % 32))
        return { type, ...(await facts(key, msg)) }
      })())
    }
    for (const f of await Promise.all(jobs)) process.stdout.write(JSON.stringify(f) + '\n')
  }
} else {
  process.stderr.write('usage: libp2p_keys_oracle.mjs check|gen N SEED\n')
  process.exit(2)
}

// Reads and makes the relay node's identity key file with the independent libp2p key
// codec, driven by tests/flarn.
//
//   node flarn_key_oracle.mjs read FILE   prints {"type", "bits", "id"} of the key in FILE
//   node flarn_key_oracle.mjs make FILE   writes a new 2048-bit RSA key to FILE (0600) and
//                                         prints {"id"}
// "id" is the base58 text of the peer ID derived from the key.
import './shim.mjs'
import { readFileSync, writeFileSync } from 'node:fs'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'

const [mode, file] = process.argv.slice(2)
if (mode === 'read') {
  const key = privateKeyFromProtobuf(new Uint8Array(readFileSync(file)))
  const jwk = key.type === 'RSA' ? key.jwk : null
  const bits = jwk ? Buffer.from(jwk.n, 'base64url').length * 8 : 0
  process.stdout.write(JSON.stringify({ type: key.type, bits, id: peerIdFromPrivateKey(key).toString() }) + '\n')
} else if (mode === 'make') {
  const key = await generateKeyPair('RSA', 2048)
  writeFileSync(file, privateKeyToProtobuf(key), { mode: 0o600 })
  process.stdout.write(JSON.stringify({ id: peerIdFromPrivateKey(key).toString() }) + '\n')
} else {
  process.stderr.write('usage: flarn_key_oracle.mjs read|make FILE\n')
  process.exit(2)
}

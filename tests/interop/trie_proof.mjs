// Proof oracle, driven by chain/store/trie/proof_interop_test.cpp.
//
//   node trie_proof.mjs < lines of requests, one answer line each:
//     {"pairs": [[key hex, value hex], ...], "keys": [key hex, ...]}
//       builds a fresh trie of the pairs and answers {"root": hex, "proofs": [[node hex,
//       ...], ...]}: createMerkleProof of each key, in order.
//     {"verify": {"root": hex, "key": hex, "proof": [node hex, ...]}}
//       checks the proof (root node first) against the root and answers {"ok": true,
//       "value": hex or null} or {"ok": false, "error": text}.
import { createInterface } from 'node:readline'
import { MerklePatriciaTrie, createMerkleProof, verifyMPTWithMerkleProof } from '@ethereumjs/mpt'

const hex = (b) => Buffer.from(b).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity })
for await (const line of rl) {
  if (line.trim() === '') continue
  const req = JSON.parse(line)
  let out
  if (req.verify) {
    const { root, key, proof } = req.verify
    try {
      const value = await verifyMPTWithMerkleProof(
        new MerklePatriciaTrie(), unhex(root), unhex(key), proof.map(unhex))
      out = { ok: true, value: value === null ? null : hex(value) }
    } catch (e) {
      out = { ok: false, error: String(e.message ?? e) }
    }
  } else {
    const trie = new MerklePatriciaTrie()
    for (const [k, v] of req.pairs) await trie.put(unhex(k), unhex(v))
    const proofs = []
    for (const k of req.keys) proofs.push((await createMerkleProof(trie, unhex(k))).map(hex))
    out = { root: hex(trie.root()), proofs }
  }
  process.stdout.write(JSON.stringify(out) + '\n')
}

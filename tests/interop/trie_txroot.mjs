// Transaction-root oracle, driven by chain/store/trie/interop_test.cpp.
//
//   node trie_txroot.mjs < lines of {"items": [hex, ...]}
//     For each list, builds a fresh trie holding item i under the RLP encoding of i as
//     an unsigned integer, in list order, and prints {"root": hex} on its own line.
import { createInterface } from 'node:readline'
import { MerklePatriciaTrie } from '@ethereumjs/mpt'
import { RLP } from '@ethereumjs/rlp'

const hex = (b) => Buffer.from(b).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity })
for await (const line of rl) {
  if (line.trim() === '') continue
  const { items } = JSON.parse(line)
  const trie = new MerklePatriciaTrie()
  for (let i = 0; i < items.length; i++) {
    await trie.put(RLP.encode(i), unhex(items[i]))
  }
  process.stdout.write(JSON.stringify({ root: hex(trie.root()) }) + '\n')
}

// Independent digests for the tests of chain/vm's hashing precompiles, from Node's crypto.
// Reads one hex input per line on standard input and prints, per line,
// {"sha256": "<hex>", "ripemd160": "<hex>"}.
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const data = Buffer.from(line.trim(), 'hex');
  const sha256 = createHash('sha256').update(data).digest('hex');
  const ripemd160 = createHash('ripemd160').update(data).digest('hex');
  console.log(JSON.stringify({ sha256, ripemd160 }));
}

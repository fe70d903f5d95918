// Reference for the chain's BLS wrappers from bls-eth-wasm: for each 32-byte seed
// (hex) on the command line, the key that the library's CSPRNG key generation makes
// when its random source yields exactly those bytes, with its public key, the
// signature of the message given by --msg=<hex>, and the proof of possession (the
// signature of the serialised public key). Also the aggregate of all those
// signatures and public keys. Prints one JSON document.
import bls from 'bls-eth-wasm';

await bls.init(bls.BLS12_381);

const args = process.argv.slice(2);
const msgArg = args.find((a) => a.startsWith('--msg='));
const msg = Uint8Array.from(Buffer.from(msgArg ? msgArg.slice(6) : '', 'hex'));
const seeds = args.filter((a) => !a.startsWith('--'));

const hex = (u8) => Buffer.from(u8).toString('hex');
const keys = [];
let aggSig = null;
let aggPk = null;
for (const seedHex of seeds) {
  const seed = Uint8Array.from(Buffer.from(seedHex, 'hex'));
  const asked = [];
  bls.setRandFunc((buf) => {
    asked.push(buf.length);
    buf.set(seed.subarray(0, buf.length));
  });
  const sk = new bls.SecretKey();
  sk.setByCSPRNG();
  const id = new bls.Id();
  id.deserialize(sk.serialize());
  const pk = sk.getPublicKey();
  const sig = sk.sign(msg);
  const pop = sk.sign(pk.serialize());
  if (aggSig === null) {
    aggSig = sk.sign(msg);
    aggPk = sk.getPublicKey();
  } else {
    aggSig.add(sig);
    aggPk.add(pk);
  }
  keys.push({
    seed: seedHex,
    asked,
    sk: sk.serializeToHexStr(),
    sk_str: id.getStr(16),
    pk: pk.serializeToHexStr(),
    pk_str: pk.getStr(16),
    sig: sig.serializeToHexStr(),
    sig_str: sig.getStr(16),
    pop: pop.serializeToHexStr(),
  });
}
console.log(JSON.stringify({
  keys,
  aggregate_sig: aggSig ? aggSig.serializeToHexStr() : '',
  aggregate_pk: aggPk ? aggPk.serializeToHexStr() : '',
}));

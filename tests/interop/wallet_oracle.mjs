// Independent checks of the node wallet (bip39, ethers). Reads one JSON list of tasks on
// standard input and writes one JSON list of answers, in order:
//   {"op":"seed","mnemonic":m}          -> {"seed": hex of mnemonicToSeedSync(m, ""), "valid": bool}
//   {"op":"key","mnemonic":m}           -> {"key": hex of (seed[0:40] mod (n-1)) + 1, "address"}
//   {"op":"keystore","json":j,"password":p} -> {"address", "key"} of Wallet.fromEncryptedJson
//   {"op":"verify","msg":text,"sig":hex65}  -> {"address"} of verifyMessage (V + 27)
import bip39 from 'bip39'
import { Wallet, computeAddress, verifyMessage } from 'ethers'
import { readFileSync } from 'node:fs'

const N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n
const tasks = JSON.parse(readFileSync(0, 'utf8'))
const out = []
for (const t of tasks) {
  if (t.op === 'seed') {
    out.push({ seed: bip39.mnemonicToSeedSync(t.mnemonic, '').toString('hex'),
               valid: bip39.validateMnemonic(t.mnemonic) })
  } else if (t.op === 'key') {
    const seed = bip39.mnemonicToSeedSync(t.mnemonic, '')
    const b = BigInt('0x' + seed.subarray(0, 40).toString('hex'))
    const d = (b % (N - 1n)) + 1n
    const key = '0x' + d.toString(16).padStart(64, '0')
    out.push({ key: key.slice(2), address: computeAddress(key) })
  } else if (t.op === 'keystore') {
    const w = await Wallet.fromEncryptedJson(t.json, t.password)
    out.push({ address: w.address, key: w.privateKey.slice(2) })
  } else if (t.op === 'verify') {
    const sig = Buffer.from(t.sig, 'hex')
    sig[64] += 27
    out.push({ address: verifyMessage(t.msg, '0x' + sig.toString('hex')) })
  } else {
    throw new Error('unknown op ' + t.op)
  }
}
process.stdout.write(JSON.stringify(out))

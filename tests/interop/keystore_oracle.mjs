// Independent key-file reader and writer (ethers).
//   node keystore_oracle.mjs decrypt <password>          stdin: key-file JSON -> private key hex
//   node keystore_oracle.mjs encrypt <password> <key>    -> key-file JSON (scrypt N=1024)
import { Wallet, encryptKeystoreJson } from 'ethers'
import { readFileSync } from 'node:fs'

const [op, password, key] = process.argv.slice(2)
if (op === 'decrypt') {
  const json = readFileSync(0, 'utf8')
  const w = await Wallet.fromEncryptedJson(json, password)
  process.stdout.write(w.privateKey.slice(2) + ' ' + w.address + '\n')
} else if (op === 'encrypt') {
  const w = new Wallet('0x' + key)
  const account = { address: w.address, privateKey: w.privateKey }
  process.stdout.write(await encryptKeystoreJson(account, password, { scrypt: { N: 1024 } }))
}

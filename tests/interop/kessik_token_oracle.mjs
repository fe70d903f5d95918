// The signer of a registration token's signature, as ethers reads an EIP-191 personal
// message signature: node kessik_token_oracle.mjs <token> <130 hex digits, V 0 or 1>.
// Prints the EIP-55 address that signed, after moving V to 27/28 as wallets write it.
import { verifyMessage, Signature } from 'ethers'

const [token, hex] = process.argv.slice(2)
const bytes = Buffer.from(hex, 'hex')
if (bytes.length !== 65) throw new Error('signature is not 65 bytes')
bytes[64] += 27
console.log(verifyMessage(token, Signature.from('0x' + bytes.toString('hex'))))

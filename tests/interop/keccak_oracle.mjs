// Independent Keccak-256 and EIP-55 answers from ethers, for the tests of chain/common and
// chain/crypto/sha3. Reads {"keccak": ["<hex>", ...], "address": ["<40 hex>", ...]} on
// standard input and writes {"keccak": ["0x<digest>", ...], "address": ["0x<EIP-55>", ...]}.
import { getAddress, keccak256 } from "ethers";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const req = JSON.parse(input);
const out = {
  keccak: (req.keccak ?? []).map((h) => keccak256("0x" + h)),
  address: (req.address ?? []).map((a) => getAddress("0x" + a)),
};
process.stdout.write(JSON.stringify(out));

// Independent runs of contract code for the tests of chain/vm: @ethereumjs/evm at the
// Constantinople fork. Reads {"programs": [{"code": "<hex>", "gas": "<decimal>"}, ...]} on
// standard input and writes one JSON line per program, in order:
//   {"stack": ["<hex>", ...] (bottom first, after the last step), "gasUsed": "<decimal>",
//    "error": "<ethereumjs error text>" (absent on success)}
// With "repeat": n on a program, the code is run n times and "nanos" gives the total
// wall time of those runs (for the benchmarks); "warmup": k runs it k times first,
// untimed, so that the JIT has settled.
//
// With {"calls": [...]} instead, each entry sets up accounts on a fresh state and makes one
// message call, as an outside caller would:
//   {"accounts": [{"address": "<hex>", "code": "<hex>", "balance": "<dec>", "nonce": "<dec>"}],
//    "caller": "<hex>", "to": "<hex>", "value": "<dec>", "gas": "<dec>", "data": "<hex>",
//    "watch": ["<hex address>", ...], "slots": ["<dec>", ...]}
// and the answer line is {"gasUsed", "return": "<hex>", "error" (absent on success),
// "accounts": {"<watched address>": {"balance", "nonce", "code": "<hex>",
// "storage": {"<slot>": "<hex value>"}}}}.
import { Common, Hardfork, Mainnet } from "@ethereumjs/common";
import { createEVM } from "@ethereumjs/evm";
import { Account, createAddressFromString, setLengthLeft } from "@ethereumjs/util";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const req = JSON.parse(input);

const common = new Common({ chain: Mainnet, hardfork: Hardfork.Constantinople });
const evm = await createEVM({ common });

const hexToBytes = (h) => Uint8Array.from(h.match(/../g) ?? [], (b) => parseInt(b, 16));
const toHex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
const addr = (h) => createAddressFromString("0x" + h.padStart(40, "0"));
const out = [];

for (const c of req.calls ?? []) {
  const vm = await createEVM({ common });
  const sm = vm.stateManager;
  for (const a of c.accounts) {
    const at = addr(a.address);
    await sm.putAccount(at, new Account(BigInt(a.nonce ?? 0), BigInt(a.balance ?? 0)));
    if (a.code) await sm.putCode(at, hexToBytes(a.code));
  }
  const res = await vm.runCall({
    caller: addr(c.caller),
    to: addr(c.to),
    origin: addr(c.caller),
    value: BigInt(c.value ?? 0),
    gasLimit: BigInt(c.gas),
    data: hexToBytes(c.data ?? ""),
  });
  const line = {
    gasUsed: res.execResult.executionGasUsed.toString(),
    return: toHex(res.execResult.returnValue),
    accounts: {},
  };
  if (res.execResult.exceptionError) line.error = res.execResult.exceptionError.error;
  for (const w of c.watch ?? []) {
    const at = addr(w);
    const acc = await sm.getAccount(at);
    const entry = {
      balance: (acc?.balance ?? 0n).toString(),
      nonce: (acc?.nonce ?? 0n).toString(),
      code: toHex(await sm.getCode(at)),
      storage: {},
    };
    for (const slot of c.slots ?? []) {
      const key = setLengthLeft(hexToBytes(BigInt(slot).toString(16).padStart(2, "0")), 32);
      const v = acc ? await sm.getStorage(at, key) : new Uint8Array();
      entry.storage[slot] = BigInt("0x" + (toHex(v) || "0")).toString(16);
    }
    line.accounts[w] = entry;
  }
  out.push(JSON.stringify(line));
}
for (const p of req.programs ?? []) {
  const code = hexToBytes(p.code);
  const gasLimit = BigInt(p.gas);
  const repeat = p.repeat ?? 1;
  let res;
  for (let i = 0; i < (p.warmup ?? 0); ++i) await evm.runCode({ code, gasLimit });
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < repeat; ++i) res = await evm.runCode({ code, gasLimit });
  const nanos = process.hrtime.bigint() - t0;
  const line = { gasUsed: res.executionGasUsed.toString() };
  const st = res.runState?.stack;
  if (st) {
    const items = st.length > 0 ? st.peek(st.length).reverse() : [];
    line.stack = items.map((v) => v.toString(16));
  }
  if (res.exceptionError) line.error = res.exceptionError.error;
  if (p.repeat) line.nanos = nanos.toString();
  out.push(JSON.stringify(line));
}
process.stdout.write(out.join("\n") + "\n");

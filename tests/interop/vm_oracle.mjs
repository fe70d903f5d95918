// Independent runs of contract code for the tests of chain/vm: @ethereumjs/evm at the
// Constantinople fork. Reads {"programs": [{"code": "<hex>", "gas": "<decimal>"}, ...]} on
// standard input and writes one JSON line per program, in order:
//   {"stack": ["<hex>", ...] (bottom first, after the last step), "gasUsed": "<decimal>",
//    "error": "<ethereumjs error text>" (absent on success)}
// With "repeat": n on a program, the code is run n times and "nanos" gives the total
// wall time of those runs (for the benchmarks); "warmup": k runs it k times first,
// untimed, so that the JIT has settled.
import { Common, Hardfork, Mainnet } from "@ethereumjs/common";
import { createEVM } from "@ethereumjs/evm";

let input = "";
for await (const chunk of process.stdin) input += chunk;
const req = JSON.parse(input);

const common = new Common({ chain: Mainnet, hardfork: Hardfork.Constantinople });
const evm = await createEVM({ common });

const hexToBytes = (h) => Uint8Array.from(h.match(/../g) ?? [], (b) => parseInt(b, 16));
const out = [];
for (const p of req.programs) {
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

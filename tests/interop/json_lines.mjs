// The command loop of the interop peers that tests drive over stdin: the hello object as the
// first line, then one JSON command per stdin line ({"cmd": name, ...}) answered with one
// JSON line, {"ok": true, ...result} or {"ok": false, "error": text}. Returns at the end
// of stdin.
import { createInterface } from 'node:readline'

export async function serveLines (hello, commands) {
  process.stdout.write(JSON.stringify(hello) + '\n')
  const rl = createInterface({ input: process.stdin })
  for await (const line of rl) {
    if (!line.trim()) continue
    const c = JSON.parse(line)
    let out
    try {
      out = { ok: true, ...(await commands[c.cmd](c)) }
    } catch (e) {
      out = { ok: false, error: String(e && e.stack ? e.stack : e) }
    }
    process.stdout.write(JSON.stringify(out, (k, v) => typeof v === 'bigint' ? Number(v) : v) + '\n')
  }
}

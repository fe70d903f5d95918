// An independent websocket JSON-RPC client (ws) for the relay node's "/ws" route:
//   node ws_rpc_client.mjs <url> <origin or "-" for none> <method> <params JSON>
// writes one JSON line: {"status": <HTTP status>} when the handshake is refused, or
// {"answer": <the JSON-RPC response>} to one call with id 1.
import WebSocket from 'ws'

const [url, origin, method, params] = process.argv.slice(2)
const options = origin === '-' ? {} : { origin }
const ws = new WebSocket(url, options)
const done = (out) => {
  process.stdout.write(JSON.stringify(out) + '\n')
  process.exit(0)
}
ws.on('unexpected-response', (req, res) => done({ status: res.statusCode }))
ws.on('error', (err) => done({ error: String(err) }))
ws.on('open', () => {
  ws.send(JSON.stringify({ jsonrpc: '2.0', method, params: JSON.parse(params), id: 1 }))
})
ws.on('message', (data) => {
  ws.close()
  done({ answer: JSON.parse(data.toString()) })
})
setTimeout(() => done({ error: 'no answer within 60 seconds' }), 60000)

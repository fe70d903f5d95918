// A fake chain RPC endpoint for the chain RPC client's and the node service's tests:
// jayson answers JSON-RPC 2.0 over HTTP at "/rpc", a ws server answers at "/ws", and a
// few routes misbehave on purpose. Prints "ready <port>" once listening on 127.0.0.1.
//
// HTTP routes (POST):
//   /rpc      jayson; every request is recorded (headers and raw body)
//   /timeout  503 with the request-timeout body {"error": {"message":"Timeout"}}
//   /garbage  200 with a body that is no JSON
//   /late     the account, but only after 3 seconds
// Methods (both transports):
//   corvex.GetAccount          the account set by test.SetAccount (sequence "41" at first)
//   corvex.BroadcastRawTransaction / ...Async   {"hash": "0xfeed...", "block": null}
//   test.Echo                  the params
//   test.Fail                  error {code: -32000, message: "remote says no"}
//   test.Requests              the recorded HTTP requests before this one
// Over the websocket only:
//   test.Drop                  closes the connection without answering
//   test.DropAndRefuseNext     the same, and refuses the next websocket handshake
//   test.Info                  {connections, origin, protocol} of this connection
import http from 'node:http'
import jayson from 'jayson'
import { WebSocketServer } from 'ws'

const recorded = []
let account = {
  sequence: '41',
  coins: { corvexwei: '5', zoltwei: '6' },
  reserved_funds: [],
  last_updated_block_height: '7',
  root: '0x' + '11'.repeat(32),
  code: '0x' + '22'.repeat(32),
}
const methods = {
  'corvex.GetAccount': (args, cb) => cb(null, account),
  'corvex.BroadcastRawTransaction': (args, cb) => cb(null, { hash: '0x' + 'fe'.repeat(32), block: null }),
  'corvex.BroadcastRawTransactionAsync': (args, cb) => cb(null, { hash: '0x' + 'fe'.repeat(32) }),
  'test.Echo': (args, cb) => cb(null, args === undefined ? null : args),
  'test.Fail': (args, cb) => cb({ code: -32000, message: 'remote says no' }),
  'test.Requests': (args, cb) => cb(null, recorded.slice(0, -1)),
  'test.SetAccount': (args, cb) => { account = args[0]; cb(null, true) },
}
const rpc = new jayson.Server(methods)

const server = http.createServer((req, res) => {
  let body = ''
  req.setEncoding('utf8')
  req.on('data', (c) => { body += c })
  req.on('end', () => {
    if (req.url === '/timeout') {
      res.writeHead(503, { 'Content-Type': 'application/json' })
      return res.end('{"error": {"message":"Timeout"}}')
    }
    if (req.url === '/late') {
      // answers after 3 seconds, past a deadline of 1
      return setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify({ jsonrpc: '2.0', id: 0, result: account }))
      }, 3000)
    }
    if (req.url === '/garbage') {
      res.writeHead(200)
      return res.end('<html>not json</html>')
    }
    recorded.push({ headers: req.headers, body })
    let msg
    try { msg = JSON.parse(body) } catch { res.writeHead(400); return res.end() }
    rpc.call(msg, (err, answer) => {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(err || answer))
    })
  })
})

let connections = 0
let refuseNext = false
const wss = new WebSocketServer({
  noServer: true,
})
server.on('upgrade', (req, socket, head) => {
  if (!req.url.endsWith('/ws')) return socket.destroy()
  if (refuseNext) {
    refuseNext = false
    socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n')
    return
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    connections++
    const info = { connections, origin: req.headers.origin || null,
                   protocol: req.headers['sec-websocket-protocol'] || null }
    ws.on('message', (data) => {
      for (const line of data.toString().split('\n')) {
        if (!line.trim()) continue
        const msg = JSON.parse(line)
        if (msg.method === 'test.Drop' || msg.method === 'test.DropAndRefuseNext') {
          refuseNext = msg.method === 'test.DropAndRefuseNext'
          ws.terminate()
          return
        }
        if (msg.method === 'test.Info') {
          ws.send(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { ...info, connections } }))
          continue
        }
        rpc.call(msg, (err, answer) => ws.send(JSON.stringify(err || answer)))
      }
    })
  })
})

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('ready ' + server.address().port + '\n')
})
process.stdin.on('end', () => process.exit(0))  // ends with the test that started it
process.stdin.resume()

// A fake video API service for the transcode worker's tests: records every request, answers
// each route with replies the test queues, serves source files, and takes multipart
// uploads (parsed by hand) into a folder. Driven over stdin with the json_lines loop; the
// hello line is {"port": <port>} once listening on 127.0.0.1.
//
//   node kessik_video_api_fake.mjs <upload folder>
//
// Commands:
//   {cmd:"reply", route, status, body, times}   queue a reply for POSTs to `route` (exact
//        path, or a prefix followed by "/"): `times` answers (default 1; 0 = for ever,
//        until another reply is queued). Unqueued routes answer 200 "{}".
//   {cmd:"hang", route}                          requests to `route` get no answer at all
//   {cmd:"release", route, status, body}         stops hanging `route` and answers the
//        requests held so far (default 404 "{}")
//   {cmd:"serve", path, file, cut}               GET `path` answers the file's bytes; with
//        `cut`, only that many bytes go out (with the full Content-Length), then the
//        connection is destroyed
//   {cmd:"requests"}  -> {requests:[{method, path, contentType, body, parts}]}
//        parts: [{name, filename, contentType, size}] for multipart bodies
//   {cmd:"wait", path, count, timeoutMs}        resolves once `count` requests to a path
//        starting with `path` have arrived; fails after timeoutMs
//   {cmd:"clear"}
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { serveLines } from './json_lines.mjs'

const uploadDir = process.argv[2] || '.'
const recorded = []
const queues = new Map() // route -> [{status, body, times}]
const hanging = new Set()
const held = [] // [{route, res}] requests to hanging routes, not answered
const served = new Map() // path -> {file, cut}
const waiters = []

function routeOf (p) {
  let best = null
  for (const r of [...queues.keys(), ...hanging]) {
    if ((p === r || p.startsWith(r + '/')) && (best === null || r.length > best.length)) best = r
  }
  return best
}

// Splits a multipart/form-data body into its parts: name, filename, content type, bytes.
function parseMultipart (buf, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '')
  if (!m) throw new Error('no boundary in ' + contentType)
  const delim = Buffer.from('--' + (m[1] || m[2]))
  const parts = []
  let pos = buf.indexOf(delim)
  if (pos < 0) throw new Error('no first boundary')
  for (;;) {
    pos += delim.length
    if (buf.slice(pos, pos + 2).toString() === '--') break // closing delimiter
    if (buf.slice(pos, pos + 2).toString() !== '\r\n') throw new Error('bad boundary line')
    pos += 2
    const headEnd = buf.indexOf('\r\n\r\n', pos)
    if (headEnd < 0) throw new Error('part without header end')
    const headers = {}
    for (const line of buf.slice(pos, headEnd).toString().split('\r\n')) {
      const i = line.indexOf(':')
      headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim()
    }
    const next = buf.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headEnd + 4)
    if (next < 0) throw new Error('part without end')
    const disp = headers['content-disposition'] || ''
    parts.push({
      name: (/\bname="([^"]*)"/.exec(disp) || [])[1],
      filename: (/\bfilename="([^"]*)"/.exec(disp) || [])[1],
      contentType: headers['content-type'],
      data: buf.slice(headEnd + 4, next)
    })
    pos = next + 2
  }
  return parts
}

function checkWaiters () {
  for (let i = waiters.length - 1; i >= 0; i--) {
    const w = waiters[i]
    if (recorded.filter((r) => r.path.startsWith(w.path)).length >= w.count) {
      clearTimeout(w.timer)
      waiters.splice(i, 1)
      w.resolve({})
    }
  }
}

const server = http.createServer((req, res) => {
  const chunks = []
  req.on('data', (c) => chunks.push(c))
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1')
    const p = url.pathname
    if (req.method === 'GET' && served.has(p)) {
      const { file, cut } = served.get(p)
      const data = fs.readFileSync(file)
      recorded.push({ method: 'GET', path: p })
      checkWaiters()
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': data.length })
      if (cut !== undefined) {
        res.write(data.slice(0, cut), () => res.destroy())
        return
      }
      return res.end(data)
    }
    const body = Buffer.concat(chunks)
    const rec = { method: req.method, path: p, contentType: req.headers['content-type'] || '' }
    try {
      if (rec.contentType.startsWith('multipart/form-data')) {
        const parts = parseMultipart(body, rec.contentType)
        rec.parts = parts.map((x) => ({ name: x.name, filename: x.filename, contentType: x.contentType, size: x.data.length }))
        if (p.startsWith('/upload/')) {
          const dir = path.join(uploadDir, ...p.slice('/upload/'.length).split('/').map((s) => s.replace(/[^A-Za-z0-9._-]/g, '_')))
          fs.mkdirSync(dir, { recursive: true })
          for (const x of parts) fs.writeFileSync(path.join(dir, path.basename(x.filename || 'unnamed')), x.data)
        }
      } else {
        rec.body = body.toString('utf8')
      }
    } catch (e) {
      rec.error = String(e)
    }
    recorded.push(rec)
    checkWaiters()
    const route = routeOf(p)
    if (route !== null && hanging.has(route)) return held.push({ route, res }) // not answered
    let reply = { status: 200, body: '{}' }
    const q = route === null ? null : queues.get(route)
    if (q && q.length) {
      reply = q[0]
      if (reply.times > 0 && --reply.times === 0) q.shift()
    }
    if (rec.error) reply = { status: 400, body: JSON.stringify({ error: rec.error }) }
    res.writeHead(reply.status, { 'Content-Type': 'application/json' })
    res.end(reply.body)
  })
})

server.listen(0, '127.0.0.1', () => {
  serveLines({ port: server.address().port }, {
    reply: (c) => {
      if (!queues.has(c.route)) queues.set(c.route, [])
      const q = queues.get(c.route)
      // A reply for ever stays only until the next one is queued behind it.
      if (q.length && q[q.length - 1].times <= 0) q.pop()
      q.push({ status: c.status ?? 200, body: c.body ?? '{}', times: c.times ?? 1 })
      return {}
    },
    hang: (c) => { hanging.add(c.route); return {} },
    release: (c) => {
      hanging.delete(c.route)
      for (let i = held.length - 1; i >= 0; i--) {
        if (held[i].route !== c.route) continue
        const { res } = held.splice(i, 1)[0]
        res.writeHead(c.status ?? 404, { 'Content-Type': 'application/json' })
        res.end(c.body ?? '{}')
      }
      return {}
    },
    serve: (c) => { served.set(c.path, { file: c.file, cut: c.cut }); return {} },
    requests: () => ({ requests: recorded }),
    clear: () => { recorded.length = 0; return {} },
    wait: (c) => new Promise((resolve, reject) => {
      const w = { path: c.path, count: c.count ?? 1, resolve }
      w.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1)
        reject(new Error(`timed out waiting for ${w.count} request(s) to ${w.path}; got ` +
          recorded.filter((r) => r.path.startsWith(w.path)).length))
      }, c.timeoutMs ?? 60000)
      waiters.push(w)
      checkWaiters()
    })
  }).then(() => { server.close(); process.exit(0) })
})

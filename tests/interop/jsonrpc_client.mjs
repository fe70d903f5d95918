// Drives our JSON-RPC 2.0 service with independent clients: jayson over HTTP and over a
// websocket, and a raw ws client that splits one request across frames.
// Usage: node jsonrpc_client.mjs <port>
// Prints one JSON line per step: {"step": name, ...what the client saw}.
import jayson from 'jayson';
import WebSocket from 'ws';

const port = Number(process.argv[2]);
const out = (step, value) => console.log(JSON.stringify({ step, ...value }));

const http = jayson.client.http({ host: '127.0.0.1', port, path: '/rpc' });
const call = (client, method, params) =>
  new Promise((resolve) => {
    client.request(method, params, (err, response) => resolve({ err, response }));
  });

async function httpSteps() {
  let r = await call(http, 'ombrel.Echo', [{ skip_nimbar_node: true, text: 'positional' }]);
  out('positional', { err: r.err?.message ?? null, response: r.response });

  r = await call(http, 'ombrel.Echo', { text: 'named <&>' });
  out('named', { err: r.err?.message ?? null, response: r.response });

  r = await call(http, 'ombrel.Nope', []);
  out('unknown_method', { err: r.err?.message ?? null, response: r.response });

  r = await call(http, 'ombrel.Echo', [5]);
  out('invalid_params', { code: r.response?.error?.code ?? null, id: r.response?.id });

  r = await call(http, 'ombrel.FailCoded', []);
  out('method_error', { error: r.response?.error ?? null });

  // A notification: jayson sends no id and must take the 204 as "no reply".
  const n = await new Promise((resolve) => {
    http.request('ombrel.Echo', [{ text: 'note' }], null, (err, response) =>
      resolve({ err: err?.message ?? null, response: response ?? null }));
  });
  out('notification', n);

  // A batch of a call and a notification: one reply comes back.
  const batch = [
    http.request('ombrel.Echo', [{ text: 'b1' }], 'b-1'),
    http.request('ombrel.Echo', [{ text: 'b2' }], null),
  ];
  const b = await new Promise((resolve) => {
    http.request(batch, (err, responses) => resolve({ err: err?.message ?? null, responses }));
  });
  out('batch', b);
}

async function websocketSteps() {
  const url = `ws://127.0.0.1:${port}/ws`;
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const client = jayson.client.websocket({ ws, timeout: 5000 });
  const r = await new Promise((resolve) => {
    client.request('ombrel.Echo', [{ text: 'over ws' }], 'w-1', (err, response) =>
      resolve({ err: err?.message ?? null, response }));
  });
  out('ws_call', r);

  // One request in two frames, then two requests in one frame: the server reads a
  // continuous stream and answers each request with one frame.
  const frames = [];
  ws.on('message', (data) => frames.push(String(data)));
  const req = JSON.stringify({ jsonrpc: '2.0', method: 'ombrel.Echo', params: { text: 'split' }, id: 9 });
  ws.send(req.slice(0, 17));
  ws.send(req.slice(17));
  const two = ['x1', 'x2'].map((t) =>
    JSON.stringify({ jsonrpc: '2.0', method: 'ombrel.Echo', params: { text: t }, id: t }));
  ws.send(two.join('\n'));
  const deadline = Date.now() + 5000;
  while (frames.length < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  out('ws_stream', { frames: frames.map((f) => JSON.parse(f)).sort((a, b) => String(a.id).localeCompare(String(b.id))) });
  ws.close();
}

await httpSteps();
await websocketSteps();
// The HTTP agent keeps idle keep-alive sockets open; do not wait for them.
process.exit(0);

// A loopback Feishu open platform for the end-to-end suite: the long-connection endpoint, the tenant
// token and the message reply over HTTP, and the long connection itself over WebSocket, speaking the
// platform's binary frames (proto2 wire form: seq id, log id, service and method always written,
// each header's key and value always written, the optional fields only when not empty). Every HTTP
// request, every frame the client sends and every push is recorded. It listens on 127.0.0.1 only.
import http from 'node:http';
import { WebSocketServer } from 'ws';

export const SERVICE_ID = 42;
export const TENANT_TOKEN = 't-e2e-1';

// ---- the frame codec ----

function putVarint(out, value) {
  let v = BigInt.asUintN(64, BigInt(value));
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v !== 0n) byte |= 0x80;
    out.push(byte);
  } while (v !== 0n);
}

function putBytes(out, field, bytes) {
  putVarint(out, (field << 3) | 2);
  putVarint(out, bytes.length);
  for (const b of bytes) out.push(b);
}

const utf8 = (s) => Buffer.from(s, 'utf8');

/** Encodes {seqId, logId, service, method, headers: [[key, value]], payloadEncoding, payloadType, payload, logIdNew}. */
export function encodeFrame(f) {
  const out = [];
  putVarint(out, (1 << 3) | 0); putVarint(out, f.seqId ?? 0);
  putVarint(out, (2 << 3) | 0); putVarint(out, f.logId ?? 0);
  // int32 fields: a negative value goes out sign-extended to 64 bits, as proto2 writes it.
  putVarint(out, (3 << 3) | 0); putVarint(out, BigInt.asUintN(64, BigInt(f.service ?? 0)));
  putVarint(out, (4 << 3) | 0); putVarint(out, BigInt.asUintN(64, BigInt(f.method ?? 0)));
  for (const [key, value] of f.headers ?? []) {
    const h = [];
    putBytes(h, 1, utf8(key));
    putBytes(h, 2, utf8(value));
    putBytes(out, 5, h);
  }
  if (f.payloadEncoding) putBytes(out, 6, utf8(f.payloadEncoding));
  if (f.payloadType) putBytes(out, 7, utf8(f.payloadType));
  if (f.payload?.length) putBytes(out, 8, Buffer.isBuffer(f.payload) ? f.payload : utf8(f.payload));
  if (f.logIdNew) putBytes(out, 9, utf8(f.logIdNew));
  return Buffer.from(out);
}

function readVarint(buf, pos) {
  let v = 0n;
  let shift = 0n;
  for (;;) {
    if (pos.i >= buf.length) throw new Error('truncated varint');
    const b = buf[pos.i++];
    v |= BigInt(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
    shift += 7n;
  }
}

function fields(buf, each) {
  const pos = { i: 0 };
  while (pos.i < buf.length) {
    const tag = Number(readVarint(buf, pos));
    const field = tag >> 3;
    const wire = tag & 7;
    if (wire === 0) each(field, readVarint(buf, pos));
    else if (wire === 2) {
      const n = Number(readVarint(buf, pos));
      if (pos.i + n > buf.length) throw new Error('truncated field');
      each(field, buf.subarray(pos.i, pos.i + n));
      pos.i += n;
    } else throw new Error(`wire type ${wire}`);
  }
}

export function decodeFrame(buf) {
  const f = { seqId: 0n, logId: 0n, service: 0, method: 0, headers: [], payload: '' };
  fields(buf, (field, v) => {
    if (field === 1) f.seqId = v;
    else if (field === 2) f.logId = v;
    else if (field === 3) f.service = Number(BigInt.asIntN(32, v));
    else if (field === 4) f.method = Number(BigInt.asIntN(32, v));
    else if (field === 5) {
      const h = ['', ''];
      fields(v, (hf, hv) => { if (hf === 1) h[0] = hv.toString('utf8'); else if (hf === 2) h[1] = hv.toString('utf8'); });
      f.headers.push(h);
    } else if (field === 6) f.payloadEncoding = v.toString('utf8');
    else if (field === 7) f.payloadType = v.toString('utf8');
    else if (field === 8) f.payload = v.toString('utf8');
    else if (field === 9) f.logIdNew = v.toString('utf8');
  });
  return f;
}

export const header = (f, key) => f.headers.find(([k]) => k === key)?.[1];

// ---- the platform ----

export function eventPayload({ messageId, text, sender, chatId = 'oc_e2e' }) {
  return JSON.stringify({
    schema: '2.0',
    header: { event_id: `ev_${messageId}`, event_type: 'im.message.receive_v1', create_time: String(Date.now()) },
    event: {
      sender: { sender_type: 'user', sender_id: { open_id: sender } },
      message: { message_id: messageId, chat_id: chatId, chat_type: 'p2p', message_type: 'text', content: JSON.stringify({ text }) },
    },
  });
}

export async function startFakeFeishu() {
  const requests = [];
  const received = [];  // frames from the client, decoded
  const sockets = new Set();
  let seq = 0;

  const json = (res, status, body) => {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      const { port } = server.address();
      if (req.method === 'POST' && req.url === '/callback/ws/endpoint') {
        return json(res, 200, { code: 0, msg: 'ok', data: {
          URL: `ws://127.0.0.1:${port}/ws?service_id=${SERVICE_ID}&access_key=AK-e2e&ticket=TK-e2e`,
          ClientConfig: { ReconnectCount: -1, ReconnectInterval: 120, ReconnectNonce: 0, PingInterval: 120 } } });
      }
      if (req.method === 'POST' && req.url === '/open-apis/auth/v3/tenant_access_token/internal') {
        return json(res, 200, { code: 0, msg: 'ok', tenant_access_token: TENANT_TOKEN, expire: 7200 });
      }
      if (req.method === 'POST' && /^\/open-apis\/im\/v1\/messages\/[^/]+\/reply$/.test(req.url)) {
        return json(res, 200, { code: 0, msg: 'ok', data: { message_id: `om_reply_${requests.length}` } });
      }
      json(res, 404, { code: 404, msg: `no route ${req.method} ${req.url}` });
    });
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (!req.url.startsWith('/ws?')) { socket.destroy(); return; }
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws);
      ws.on('close', () => sockets.delete(ws));
      ws.on('message', (data, isBinary) => {
        if (!isBinary) return;
        const frame = decodeFrame(Buffer.from(data));
        received.push(frame);
        // A ping gets its pong, carrying the connection settings as the platform does.
        if (frame.method === 0 && header(frame, 'type') === 'ping') {
          ws.send(encodeFrame({ service: SERVICE_ID, method: 0, headers: [['type', 'pong']],
            payload: JSON.stringify({ PingInterval: 120, ReconnectInterval: 120, ReconnectNonce: 0, ReconnectCount: -1 }) }));
        }
      });
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  const until = async (what, test, ms = 20000) => {
    const end = Date.now() + ms;
    while (!test()) {
      if (Date.now() > end) throw new Error(`fake Feishu: timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };

  return {
    port,
    baseUrl: `http://127.0.0.1:${port}`,
    requests,
    received,
    connected: () => sockets.size > 0,
    /** Pushes a user's text message over every open connection; returns the frame's seq id. */
    push(message) {
      seq += 1;
      const frame = encodeFrame({ seqId: seq, logId: seq, service: SERVICE_ID, method: 1,
        headers: [['type', 'event'], ['message_id', `msg_${seq}`], ['sum', '1'], ['seq', '0'], ['trace_id', `tr_${seq}`]],
        payload: eventPayload(message) });
      for (const ws of sockets) ws.send(frame);
      return BigInt(seq);
    },
    replies: () => requests.filter((r) => /\/reply$/.test(r.url)),
    acks: () => received.filter((f) => f.method === 1),
    until,
    async close() {
      for (const ws of sockets) ws.terminate();
      wss.close();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

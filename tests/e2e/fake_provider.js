// A loopback model provider speaking the OpenAI chat-completions protocol, for the end-to-end suite.
//
// Streamed requests (`"stream": true`) take the next scripted reply from a queue; with the queue
// empty they get a short fixed text, so an unplanned extra round never hangs a test. Requests
// without `stream` (the connection tests of the settings) get a one-shot completion. Every request is
// recorded with its parsed body. It listens on 127.0.0.1 only.
import http from 'node:http';

export const UNSCRIPTED_TEXT = '（未安排的回答）';
export const PROBE_TEXT = 'pong';

const sse = (payload) => `data: ${typeof payload === 'string' ? payload : JSON.stringify(payload)}\n\n`;
const textChunk = (piece) => sse({ choices: [{ index: 0, delta: { content: piece } }] });
const toolChunk = (fragment) => sse({ choices: [{ index: 0, delta: { tool_calls: [fragment] } }] });
const usageChunk = (prompt, completion) => sse({ choices: [], usage: { prompt_tokens: prompt, completion_tokens: completion } });
const DONE = 'data: [DONE]\n\n';

// Scripted replies. Each is a list of steps written in order: {data, delayMs} writes `data` after
// the delay; {hold: true} waits for `release()` (or for the client to go away) before going on.
// A reply with a `written` list gets the wall-clock time of every write appended to it.

/** Marks a place in the pieces of `text` where the stream waits for `release()`. */
export const HOLD = Symbol('hold');

/** Text in pieces, each written `delayMs` after the one before; `hold` waits before the end. */
export function text(pieces, { delayMs = 0, hold = false } = {}) {
  const steps = (Array.isArray(pieces) ? pieces : [pieces])
    .map((p) => (p === HOLD ? { hold: true } : { data: textChunk(p), delayMs }));
  if (hold) steps.push({ hold: true });
  steps.push({ data: usageChunk(11, 7) }, { data: DONE });
  return { steps, usage: { prompt: 11, completion: 7 } };
}

/** Text in pieces, then a body that ends inside the next event: no finish reason, no [DONE]. */
export function cutText(pieces) {
  const steps = pieces.map((p) => ({ data: textChunk(p) }));
  steps.push({ data: 'data: {"choices":[{"index":0,"delta":{"content":"被截' });
  return { steps, usage: { prompt: 0, completion: 0 } };
}

/** One tool call, its arguments cut in two fragments the way real providers send them. */
export function toolCall(name, args, { id = `call_${Math.random().toString(16).slice(2, 10)}` } = {}) {
  const json = typeof args === 'string' ? args : JSON.stringify(args);
  const cut = Math.floor(json.length / 2);
  return {
    id,
    usage: { prompt: 20, completion: 5 },
    steps: [
      { data: toolChunk({ index: 0, id, type: 'function', function: { name, arguments: '' } }) },
      { data: toolChunk({ index: 0, function: { arguments: json.slice(0, cut) } }) },
      { data: toolChunk({ index: 0, function: { arguments: json.slice(cut) } }) },
      { data: usageChunk(20, 5) },
      { data: DONE },
    ],
  };
}

/** An HTTP error answer instead of a stream, with the body an OpenAI-style service sends. */
export function httpError(status, message) {
  return { status, body: JSON.stringify({ error: { message, type: 'server_error' } }) };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startFakeProvider() {
  const queue = [];
  const requests = [];
  const held = new Set();
  const waiters = [];
  let openStreams = 0;
  // Tokens reported by every answer served so far, streamed or not; reset() leaves them.
  const usageSent = { prompt: 0, completion: 0 };

  const settleWaiters = () => {
    for (let i = waiters.length - 1; i >= 0; i--) {
      if (waiters[i].test()) {
        clearTimeout(waiters[i].timer);
        waiters[i].resolve();
        waiters.splice(i, 1);
      }
    }
  };

  async function stream(res, reply) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'close' });
    openStreams++;
    let gone = false;
    res.on('close', () => {
      gone = true;
      openStreams--;
      settleWaiters();
    });
    for (const step of reply.steps) {
      if (step.hold) {
        await new Promise((resolve) => {
          const entry = { resolve };
          held.add(entry);
          res.on('close', () => { held.delete(entry); resolve(); });
        });
      }
      if (step.delayMs) await sleep(step.delayMs);
      if (gone) return;
      if (step.data) {
        res.write(step.data);
        reply.written?.push(Date.now());
      }
    }
    res.end();
  }

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      const record = { method: req.method, url: req.url, headers: req.headers, body, at: Date.now() };
      requests.push(record);
      settleWaiters();
      if (req.method === 'GET' && /\/models$/.test(req.url)) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'fake-model', object: 'model' }] }));
        return;
      }
      if (req.method !== 'POST' || !/\/chat\/completions$/.test(req.url)) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no route ${req.method} ${req.url}` } }));
        return;
      }
      if (body?.stream === true) {
        const reply = queue.length ? queue.shift() : text(UNSCRIPTED_TEXT);
        if (reply.status) {
          res.writeHead(reply.status, { 'Content-Type': 'application/json' });
          res.end(reply.body);
          return;
        }
        usageSent.prompt += reply.usage?.prompt ?? 0;
        usageSent.completion += reply.usage?.completion ?? 0;
        void stream(res, reply);
        return;
      }
      const out = JSON.stringify({
        id: 'cmpl-fake', object: 'chat.completion', model: body?.model ?? 'fake-model',
        choices: [{ index: 0, message: { role: 'assistant', content: PROBE_TEXT }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 3, completion_tokens: 1 },
      });
      usageSent.prompt += 3;
      usageSent.completion += 1;
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(out) });
      res.end(out);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  const waitFor = (test, ms, what) => new Promise((resolve, reject) => {
    if (test()) return resolve();
    const entry = { test, resolve, timer: null };
    waiters.push(entry);
    // Cleared once the wait is answered: a pending timer would keep the process alive after its work.
    entry.timer = setTimeout(() => {
      const i = waiters.indexOf(entry);
      if (i >= 0) {
        waiters.splice(i, 1);
        reject(new Error(`fake provider: timed out waiting for ${what}`));
      }
    }, ms);
  });

  return {
    port,
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    usageSent,
    /** Queues replies for the next streamed requests, in order. */
    script(...replies) { queue.push(...replies); },
    pending() { return queue.length; },
    /** The streamed requests (model rounds) seen so far. */
    rounds() { return requests.filter((r) => r.body?.stream === true); },
    waitForRounds(n, ms = 15000) { return waitFor(() => this.rounds().length >= n, ms, `${n} streamed requests`); },
    /** Resolves once no stream is open (a held one was released or dropped by the client). */
    waitForIdle(ms = 15000) { return waitFor(() => openStreams === 0, ms, 'the open streams to end'); },
    /** Lets the held streams go on. */
    release() { for (const h of [...held]) { held.delete(h); h.resolve(); } },
    reset() { queue.length = 0; requests.length = 0; },
    async close() {
      this.release();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

// A loopback Baidu speech service for the end-to-end suite: the token service (POST
// /oauth/2.0/token with the key pair in the query) and the synthesis (POST /text2audio with a form
// body), which answers a short, real WAV tone so the page can play it. Every request is recorded.
// It listens on 127.0.0.1 only.
import http from 'node:http';

export const BAIDU_TOKEN = 'bt-e2e-1';

/** A mono 16-bit PCM WAV file: `ms` milliseconds of a 440 Hz tone at `rate` samples a second. */
export function wavTone(ms = 300, rate = 16000) {
  const samples = Math.round((rate * ms) / 1000);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 8000), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVE', 8, 'ascii');
  head.write('fmt ', 12, 'ascii');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'ascii');
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

export async function startFakeBaiduSpeech() {
  const requests = [];
  const audio = wavTone();
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
        headers: req.headers, form: Object.fromEntries(new URLSearchParams(raw)) });
      if (req.method === 'POST' && url.pathname === '/oauth/2.0/token') {
        const body = JSON.stringify({ access_token: BAIDU_TOKEN, expires_in: 2592000 });
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
        res.end(body);
        return;
      }
      if (req.method === 'POST' && url.pathname === '/text2audio') {
        // Sent in two pieces, as a streamed answer arrives.
        res.writeHead(200, { 'Content-Type': 'audio/wav' });
        const cut = Math.floor(audio.length / 2);
        res.write(audio.subarray(0, cut));
        setTimeout(() => res.end(audio.subarray(cut)), 20);
        return;
      }
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ err_no: 404, err_msg: `no route ${req.method} ${url.pathname}` }));
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}`,
    requests,
    audio,
    syntheses: () => requests.filter((r) => r.path === '/text2audio'),
    async close() {
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

// The heavy home's rows of the figure table: the program in a home of a year's heavy use (10,000
// sessions, one session of 100 MB, 1M usage events, 2,000 memory entries, 200 scheduled tasks, 50
// characters: bench/heavy_home.cpp, kept between runs by bench/lib/heavy_home.mjs) against the same
// program in an empty home, in interleaved pairs (the one going first changing from pair to pair).
// Both homes get the same provider, a loopback fake model (tests/e2e/fake_provider.js), before the
// first row. Each row checks the work it claims and fails otherwise:
//   first command      a fresh `vexalo-ipc get_global_config`, exec to exit (its answer ok)
//   first list         a fresh `vexalo-ipc list_sessions`, exec to exit (the sessions it counts)
//   start-up           exec to the settled drawn first view, by the outside screen watcher
//                      (vexalo-screen-watch on the harness build; its page said it was ready)
//   RSS                every process of the program once settled (the window's own and its
//                      descendants: web and network processes), summed
//   idle CPU           every process of the program over IDLE_WINDOW_S seconds once settled, long
//                      enough to hold a refresh of the sidebar
//   turn's first chunk a turn through a running `vexalo-ipc --stdio` (the command table the window
//                      calls): its command written to its first chunk event read (the text checked)
//   open the session   get_session_detail of the 100 MB session (the last 200 messages, as the page
//                      opens one) against a session of one exchange in the empty home, in the same
//                      running process; the bytes it read (/proc/PID/io) are counted
// Prints the rows, then one line "heavy-figures {json}" for bench/all_figures.mjs. Run under the
// display of scripts/headless.sh:
//   scripts/headless.sh node bench/heavy_figures.mjs
//   HEAVY_PAIRS        pairs a row (default 5, at least 5)
//   HEAVY_ROWS         rows to run, comma-separated: command, startup, idle, turn (default all)
//   IDLE_WINDOW_S      the idle window in seconds (default here 35)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { startFakeProvider, text } from '../tests/e2e/fake_provider.js';
import { heavyHome, workingCopy } from './lib/heavy_home.mjs';
import { measure } from './lib/idle_figures.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const binDir = process.env.VEXALO_BIN_DIR ?? path.join(root, 'build/bin');
const ipc = path.join(binDir, 'vexalo-ipc');
const PAIRS = Math.max(5, Number(process.env.HEAVY_PAIRS ?? 5));
const WINDOW_S = Number(process.env.IDLE_WINDOW_S ?? 35);
const want = new Set((process.env.HEAVY_ROWS ?? 'command,startup,idle,turn').split(','));
const BIG = 'heavy-big';

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => { const s = sorted(xs); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };
const spread = (xs, d = 1) => `${median(xs).toFixed(d)} [${Math.min(...xs).toFixed(d)}–${Math.max(...xs).toFixed(d)}]`;
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');

const rows = [];
// Runs `measureIn(home, k)` for the heavy and the empty home in `PAIRS` pairs; each answers
// {value, work}. The row's ratios are heavy over empty, pair by pair.
async function pairedRow(figure, unit, measureIn, describe) {
  const heavy = [];
  const empty = [];
  for (let k = 0; k < PAIRS; k++) {
    const order = k % 2 ? [['empty', homes.empty], ['heavy', homes.heavy]] : [['heavy', homes.heavy], ['empty', homes.empty]];
    for (const [which, home] of order) (which === 'heavy' ? heavy : empty).push(await measureIn(home, k, which));
  }
  const row = {
    figure, unit, heavy: heavy.map((r) => r.value), empty: empty.map((r) => r.value),
    ratios: heavy.map((r, k) => r.value / empty[k].value), work: describe(heavy, empty), load: load(),
  };
  rows.push(row);
  console.log(`${figure}: heavy ${spread(row.heavy)} ${unit}, empty ${spread(row.empty)} ${unit}, per pair ${spread(row.ratios, 2)} ×${row.ratios.length}; ${row.work}; load ${row.load}`);
  return row;
}

// One fresh command: exec to exit, its answer checked.
function freshCommand(home, name, args) {
  const t = process.hrtime.bigint();
  const out = spawnSync(ipc, [name, JSON.stringify(args)], { env: { ...process.env, HOME: home }, encoding: 'utf8', maxBuffer: 64 << 20 });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  let reply;
  try { reply = JSON.parse(out.stdout); } catch { throw new Error(`${name} in ${home}: no answer (status ${out.status}): ${out.stderr.slice(-300)}`); }
  if (!reply.ok) throw new Error(`${name} in ${home}: ${reply.error}`);
  return { ms, reply, bytes: out.stdout.length };
}

// A running `vexalo-ipc --stdio` in a home: calls answer their reply; every event is seen by the
// watchers present at its arrival.
function stdioDriver(home) {
  const child = spawn(ipc, ['--stdio'], { env: { ...process.env, HOME: home }, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const waiting = new Map();
  const watchers = new Set();
  let next = 1;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const at = process.hrtime.bigint();
    const msg = JSON.parse(line);
    if (msg.event) for (const w of [...watchers]) w(msg, at);
    else if (waiting.has(msg.id)) { waiting.get(msg.id)({ msg, at }); waiting.delete(msg.id); }
  });
  return {
    pid: child.pid,
    call(cmd, args) {
      const id = next++;
      const done = new Promise((resolve) => waiting.set(id, resolve));
      const sent = process.hrtime.bigint();
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      return { sent, done };
    },
    watch(fn) { watchers.add(fn); return () => watchers.delete(fn); },
    async close() {
      child.stdin.end();
      await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)));
      if (child.exitCode !== 0) throw new Error(`vexalo-ipc --stdio in ${home} ended with ${child.exitCode}: ${stderr.slice(-300)}`);
    },
  };
}

// The watcher and the idle row end the program by a signal, which leaves its statistics file marked
// as open; the next opening then reads the whole file once, as after a crash. A user's next start
// follows a clean end: one command of the program's own, untimed, takes that read and ends cleanly
// before each timed start.
const cleanEnd = (h) => freshCommand(h, 'get_global_config', {});

const readBytes = (pid) => Number(/^rchar:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);

// The sessions a list answer counts, whatever its shape (a list, or a page with its total).
function sessionsCounted(data) {
  if (Array.isArray(data)) return data.length;
  for (const k of ['total', 'total_count', 'count']) if (typeof data?.[k] === 'number') return data[k];
  for (const k of ['sessions', 'items']) if (Array.isArray(data?.[k])) return data[k].length;
  throw new Error(`list_sessions answered no count: ${JSON.stringify(data).slice(0, 300)}`);
}

const t0 = Date.now();
const home = heavyHome();
console.log(`heavy home ${home.built ? `built in ${home.seen.build_s} s` : 'reused'}: ${home.dir}; it holds ${JSON.stringify({ ...home.seen, steps: undefined })}`);
const homes = { heavy: workingCopy(home.dir), empty: fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-empty-')) };
console.log(`copied in ${((Date.now() - t0) / 1000).toFixed(0)} s; load ${load()}`);
const provider = await startFakeProvider();
const drivers = [];
try {
  for (const h of Object.values(homes)) {
    const added = freshCommand(h, 'add_provider_cmd', { req: { name: 'bench-fake', api_key: 'sk-bench-0123456789', protocol: 'openai', base_url: provider.baseUrl, models: ['fake-model'] } });
    freshCommand(h, 'switch_role_cmd', { req: { role: 'general', provider_id: added.reply.data, protocol: 'openai', model_id: 'fake-model' } });
  }

  if (want.has('command')) {
    await pairedRow('first command of a fresh vexalo-ipc (get_global_config), exec to exit', 'ms',
      (h) => { const r = freshCommand(h, 'get_global_config', {}); return { value: r.ms, work: r.bytes }; },
      (hv) => `answer ok, ${hv[0].work} bytes`);
    await pairedRow('first list_sessions of a fresh vexalo-ipc, exec to exit', 'ms',
      (h, k, which) => {
        const r = freshCommand(h, 'list_sessions', {});
        const n = sessionsCounted(r.reply.data);
        // The answer is the sidebar's first page: full in the heavy home, whose every session the
        // command had to look at to choose it.
        if (which === 'heavy' && n < Math.min(50, home.seen.sessions)) throw new Error(`list_sessions in the heavy home listed ${n} sessions`);
        return { value: r.ms, work: n };
      },
      (hv, em) => `a first page of ${hv[0].work} of the ${home.seen.sessions} sessions listed, against ${em[0].work}`);
  }

  if (want.has('startup')) {
    const harness = path.join(binDir, 'vexalo-shell-harness');
    const watch = path.join(binDir, 'vexalo-screen-watch');
    await pairedRow('start-up, exec to the settled drawn first view', 'ms', (h) => {
      cleanEnd(h);
      const out = spawnSync(watch, [harness], { env: { ...process.env, HOME: h, VEXALO_WATCH_TIMEOUT_MS: '90000' }, encoding: 'utf8', timeout: 120000 });
      const shown = /^screen-shown-ms ([\d.]+)/m.exec(out.stdout ?? '');
      if (!shown) throw new Error(`the watcher saw no settled first view in ${h} (status ${out.status}): ${(out.stderr ?? '').slice(-300)}`);
      if (!/^page-ready-ms /m.test(out.stdout)) throw new Error(`the page never said it was ready in ${h}`);
      return { value: Number(shown[1]), work: Number(/^page-ready-ms ([\d.]+)/m.exec(out.stdout)[1]) };
    }, (hv, em) => `screen watcher; the page ready at ${median(hv.map((r) => r.work)).toFixed(0)} against ${median(em.map((r) => r.work)).toFixed(0)} ms`);
  }

  if (want.has('idle')) {
    // One start gives both figures: its memory once settled, then its CPU over the window.
    const starts = { heavy: [], empty: [] };
    const program = path.join(binDir, 'vexalo');
    await pairedRow('RSS of every process of the program once settled', 'MiB', async (h, k, which) => {
      cleanEnd(h);
      const r = await measure(program, { home: h, windowS: WINDOW_S });
      if (!r.names.some((n) => n.startsWith('WebKitWebProces'))) throw new Error(`no web process under the program in ${h}: ${r.names.join(', ')}`);
      starts[which].push(r);
      return { value: r.rss, work: r };
    }, (hv) => `${hv[0].work.processes} processes (${hv[0].work.names.join(', ')}); PSS ${median(hv.map((r) => r.work.pss)).toFixed(0)} MiB`);
    const cpu = {
      figure: `idle CPU of every process of the program once settled, ${WINDOW_S} s`, unit: '%',
      heavy: starts.heavy.map((r) => r.cpuPct), empty: starts.empty.map((r) => r.cpuPct), load: load(),
      work: `10 ms ticks; settled ${spread(starts.heavy.map((r) => r.settled), 0)} s after exec (heavy) against ${spread(starts.empty.map((r) => r.settled), 0)} s`,
    };
    // A pair of idle figures of 0 has no ratio: the empty home's figure is held to one tick.
    const tick = 100 * 10 / (WINDOW_S * 1000);
    cpu.ratios = cpu.heavy.map((v, k) => v / Math.max(cpu.empty[k], tick));
    rows.push(cpu);
    console.log(`${cpu.figure}: heavy ${spread(cpu.heavy, 2)} %, empty ${spread(cpu.empty, 2)} %, per pair ${spread(cpu.ratios, 2)} ×${cpu.ratios.length}; ${cpu.work}`);
  }

  if (want.has('turn')) {
    const d = { heavy: stdioDriver(homes.heavy), empty: stdioDriver(homes.empty) };
    drivers.push(...Object.values(d));
    const pieces = ['你好，', '这是一段', '流式回答。'];
    const turn = async (which, k) => {
      provider.script(text(pieces));
      const requestId = `bench-${which}-${k}`;
      let first = null;
      const unwatch = d[which].watch((msg, at) => {
        if (msg.event === 'chat-stream-chunk' && first === null && msg.payload?.request_id === requestId) first = { at, payload: msg.payload };
      });
      const { sent, done } = d[which].call('chat_assistant_stream', { req: { content: `第 ${k} 个问题`, mode: 'agent', request_id: requestId, session_id: `bench-turn-${k}` } });
      const { msg } = await done;
      unwatch();
      if (!msg.reply?.ok) throw new Error(`the turn in the ${which} home: ${JSON.stringify(msg).slice(0, 300)}`);
      if (msg.reply.data.reply !== pieces.join('')) throw new Error(`the turn in the ${which} home answered ${JSON.stringify(msg.reply.data.reply)}`);
      if (!first) throw new Error(`the turn in the ${which} home sent no chunk event`);
      return Number(first.at - sent) / 1e6;
    };
    // One turn in each first: the first turn of a process loads what later ones find ready.
    await turn('heavy', 'warm'); await turn('empty', 'warm');
    await pairedRow("a turn's first chunk event (chat_assistant_stream, running vexalo-ipc --stdio)", 'ms',
      async (h, k, which) => ({ value: await turn(which, k), work: null }),
      () => `${PAIRS} turns a home after one to warm up; the chunks' text checked; a new session each`);
    await pairedRow('opening the 100 MB session (get_session_detail, last 200 messages)', 'ms', async (h, k, which) => {
      const before = readBytes(d[which].pid);
      const { sent, done } = d[which].call('get_session_detail', { sessionId: which === 'heavy' ? BIG : 'bench-turn-0', messageLimit: 200 });
      const { msg, at } = await done;
      const ms = Number(at - sent) / 1e6;
      if (!msg.reply?.ok) throw new Error(`get_session_detail in the ${which} home: ${JSON.stringify(msg).slice(0, 300)}`);
      const messages = msg.reply.data.messages?.length ?? -1;
      const total = messages + (msg.reply.data.omitted_message_count ?? 0);
      if (messages !== Math.min(200, total) || total < (which === 'heavy' ? 40 : 2)) throw new Error(`get_session_detail in the ${which} home gave ${messages} of ${total} messages`);
      return { value: ms, work: { messages, read: readBytes(d[which].pid) - before, total } };
    }, (hv, em) => `${hv[0].work.messages} of ${hv[0].work.total ?? '?'} messages, ${(median(hv.map((r) => r.work.read)) / 1e6).toFixed(2)} MB read a call (the first ${(hv[0].work.read / 1e6).toFixed(2)} MB) against ${em[0].work.messages} messages, ${(median(em.map((r) => r.work.read)) / 1e3).toFixed(1)} kB`);
  }
} finally {
  for (const dr of drivers) await dr.close().catch((e) => console.error(e.message));
  await provider.close();
  fs.rmSync(homes.heavy, { recursive: true, force: true });
  fs.rmSync(homes.empty, { recursive: true, force: true });
}
console.log(`heavy-figures ${JSON.stringify({ rows: rows.map(({ figure, unit, heavy, empty, ratios, work, load: l }) => ({ figure, unit, heavy, empty, ratios, work, load: l })), home: home.seen, minutes: (Date.now() - t0) / 60000 })}`);

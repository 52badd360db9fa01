// Figures of one chat turn in the real window, from the Enter key to its first chunk drawn, taken
// apart step by step on one clock (the wall clock in microseconds: the page's performance.timeOrigin
// plus its marks, the back end's log records, the loopback fake model's own readings):
//   keydown              the Enter key reaches the page (a capture listener of this script)
//   command sent         the page hands chat_assistant_stream to the bridge (User Timing "turn:sent")
//   back end received    the turn's first record ("开始处理聊天流请求")
//   workspace ready, setup begun, setup done, prepared
//                        the turn's set-up steps (debug records "轮次步骤")
//   model asked          the first round's record ("开始 LLM 流式调用")
//   provider got it      the fake model read the whole request
//   provider wrote       the fake model wrote the first text piece
//   chunk event sent     the back end handed the first chunk event to the page (debug record)
//   delivery begun, handed to WebKit
//                        the window's main loop took the batch with that event and passed it to
//                        WebKit (the outbox's debug record "已送往页面")
//   event in the page    the first chat-stream-chunk event reached the page (a listener of this script)
//   text in the document the chunk's text is in the message list (a mutation observer of this script)
//   next frame           the first animation frame after that (its callbacks run before its paint)
//   chunk drawn          that frame's rendering update over (a task posted from its callback)
// The goal: Enter → chunk drawn within twice the back end's own time to its first chunk event
// (received → chunk event sent) plus one frame. Each step's median over the turns is printed with
// its range, and the whole against the back end's own time per turn. Beside the times, the CPU the
// page's main thread used per turn.
import { By, Key, until, launch, inPage, bindGeneral, openWithGuideDone } from '../tests/e2e/rig.js';
import { startFakeProvider, text } from '../tests/e2e/fake_provider.js';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { threadUse, useBetween, PAGE_MAIN_THREAD } from './lib/thread_use.mjs';

const TURNS = Number(process.env.TURN_FIGURE_TURNS ?? 12);
// A probe that adds one style rule to the page, taken out again when the probe is off.
const styleProbe = (css) => `{
    const st = document.createElement('style');
    st.textContent = '${css}';
    document.head.appendChild(st);
    window.__probeOff = () => st.remove();
  }`;
// TURN_FIGURE_PROBE names a change made to the page for every second counted turn (on, off, on, …),
// to find what a turn's page work comes from: the page's main thread's use is then given for the
// turns with and without it, and per pair of neighbouring turns.
const PROBES = {
  // The list's scrolls to its bottom at once, never smoothly.
  'instant-scroll': `{
    const orig = Element.prototype.scrollTo;
    Element.prototype.scrollTo = function (a, b) { return typeof a === 'object' && a ? orig.call(this, { ...a, behavior: 'auto' }) : orig.call(this, a, b); };
    window.__probeOff = () => { Element.prototype.scrollTo = orig; };
  }`,
  // The running answer's stage text and typing dots not drawn.
  'no-progress': styleProbe('.typing-dots, .stage-text { display: none !important; }'),
  // The list scrolled as a layer of its own, so a scroll need not paint its whole view again.
  'scroll-layer': styleProbe('.message-list { will-change: scroll-position; }'),
  // The bubbles' rows of tools (copy, fork, favourite, memory), whose fork buttons go at a turn's
  // start and come back at its end, not drawn.
  'no-tool-rows': styleProbe('.message-tools { display: none !important; }'),
  // The list never scrolls during the turn (the new messages grow below its view): what following
  // the answer down costs.
  'no-follow': `{
    const list = document.querySelector('.message-list');
    const top = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollTop');
    Object.defineProperty(list, 'scrollTop', { configurable: true, get() { return top.get.call(this); }, set() {} });
    list.scrollTo = () => {};
    window.__probeOff = () => { delete list.scrollTop; delete list.scrollTo; };
  }`,
  // The composer's buttons, which change at a turn's start and end, not drawn.
  'no-composer-buttons': styleProbe('.composer button { visibility: hidden !important; }'),
};
const PROBE = process.env.TURN_FIGURE_PROBE;
if (PROBE && !PROBES[PROBE]) throw new Error(`TURN_FIGURE_PROBE: one of ${Object.keys(PROBES).join(', ')}`);
const probeUse = { on: [], off: [] };
const FRAME_MS = 1000 / 60;
const REST_DELAY_MS = 300;
const GOAL_FACTOR = 2;
const FIGURE_LIMIT_MS = 15 * 60 * 1000;
let stage = 'start';
setTimeout(() => {
  console.error(`turn figures: not done within ${FIGURE_LIMIT_MS / 60000} minutes (at: ${stage})`);
  process.exit(1);
}, FIGURE_LIMIT_MS).unref();

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor((xs.length - 1) / 2)];
const range = (xs, digits = 1) => `[${Math.min(...xs).toFixed(digits)}–${Math.max(...xs).toFixed(digits)}]`;

// The back end's records of the turns, by request id: each record's time in epoch milliseconds.
function backEndTimes(home, requestIds) {
  const dir = path.join(home, '.vexalo', 'work', 'logs');
  const wanted = new Set(requestIds);
  const out = new Map(requestIds.map((id) => [id, {}]));
  for (const f of fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.log')) : []) {
    for (const line of fs.readFileSync(path.join(dir, f), 'utf8').split('\n')) {
      if (!line.includes('request_id')) continue;
      let r;
      try { r = JSON.parse(line); } catch { continue; }
      const id = r.fields?.request_id;
      if (!wanted.has(id)) continue;
      // RFC 3339 with microseconds: Date reads the milliseconds, the rest is added.
      const m = /\.(\d{6})Z$/.exec(r.timestamp);
      const at = Date.parse(r.timestamp) + (m ? Number(m[1].slice(3)) / 1000 : 0);
      const times = out.get(id);
      const step = r.fields.message === '开始处理聊天流请求' ? 'received'
        : r.fields.message === '轮次步骤' ? r.fields.step
        : r.fields.message === '开始 LLM 流式调用' && r.fields.round === 0 ? 'asked'
        : null;
      if (step && times[step] === undefined) times[step] = at;
    }
  }
  return out;
}

// The window's deliveries to the page that carried a chunk event (debug records of the outbox):
// when each began, in epoch milliseconds, sorted.
function chunkDeliveries(home) {
  const dir = path.join(home, '.vexalo', 'work', 'logs');
  const out = [];
  for (const f of fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.log')) : []) {
    for (const line of fs.readFileSync(path.join(dir, f), 'utf8').split('\n')) {
      if (!line.includes('已送往页面') || !line.includes('chat-stream-chunk')) continue;
      let r;
      try { r = JSON.parse(line); } catch { continue; }
      if (r.fields?.message !== '已送往页面' || !String(r.fields.events).split(',').includes('chat-stream-chunk')) continue;
      const m = /\.(\d{6})Z$/.exec(r.timestamp);
      const done = Date.parse(r.timestamp) + (m ? Number(m[1].slice(3)) / 1000 : 0);
      out.push({ began: done - Number(r.fields.evaluate_us) / 1000, done });
    }
  }
  return out.sort((a, b) => a.began - b.began);
}

const provider = await startFakeProvider();
stage = 'launch';
const app = await launch({ env: { VEXALO_LOG: 'info,vexalo_work_lib::commands::chat_stream=debug,vexalo_work_lib::shell::outbox=debug' } });
const turns = [];
// What each thread used from just before each counted Enter to the turn's end, summed.
const use = {};
try {
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  await app.driver.executeScript(`
    const rec = window.__turnFig = { keydown: [], sent: [], received: [], committed: [], frame: [], drawn: [], marker: null };
    document.addEventListener('keydown', (e) => { if (e.key === 'Enter') rec.keydown.push(performance.now()); }, true);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === 'turn:sent') rec.sent.push(e.startTime);
    }).observe({ type: 'mark' });
    window.__VEXALO_IPC__.listen('chat-stream-chunk', (p) => {
      if (rec.marker && (p.chunk || '').includes(rec.marker) && rec.received.length < rec.keydown.length)
        rec.received.push({ t: performance.now(), id: p.request_id, alone: !p.chunk.includes('其余') });
    });
    // The first frame after the marker's text is in an answer bubble.
    new MutationObserver(() => {
      if (!rec.marker || rec.committed.length >= rec.keydown.length) return;
      const answers = document.querySelectorAll('.message.is-assistant');
      const last = answers[answers.length - 1];
      if (!last || !last.textContent.includes(rec.marker)) return;
      rec.marker = null;
      rec.committed.push(performance.now());
      // The frame's callbacks run before its layout and paint; a task posted from them runs once
      // the whole rendering update is over, which is when the text is painted.
      requestAnimationFrame(() => {
        rec.frame.push(performance.now());
        const ch = new MessageChannel();
        ch.port1.onmessage = () => rec.drawn.push(performance.now());
        ch.port2.postMessage(0);
      });
    }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  const area = await app.driver.wait(until.elementLocated(By.css('.composer textarea')), 15000);
  // One turn first, not counted: the session is new, its folder and records are made.
  for (let k = -1; k < TURNS; k++) {
    stage = `turn ${k + 1}`;
    const marker = `首块${k + 2}号`;
    // The rest of the answer a moment later, as a model streams it: the first chunk is drawn on its own.
    const reply = text([`${marker}，`, '其余的回答。']);
    reply.steps[1].delayMs = REST_DELAY_MS;
    reply.written = [];
    provider.script(reply);
    const rounds = provider.rounds().length;
    await app.driver.wait(until.elementIsEnabled(area), 60000);
    await area.sendKeys(`第 ${k + 2} 个问题`);
    await app.driver.executeScript('window.__turnFig.marker = arguments[0];', marker);
    const probed = !!PROBE && k >= 0 && k % 2 === 0;
    // A probe's change and its undoing are given a moment to be drawn, outside the counted turn.
    const settle = () => new Promise((r) => setTimeout(r, 200));
    if (probed) { await app.driver.executeScript(PROBES[PROBE]); await settle(); }
    const before = threadUse(app.home);
    await area.sendKeys(Key.ENTER);
    await provider.waitForRounds(rounds + 1, 60000);
    // Waited for in the page, by a timer of its own: the driver's polls would run on the page's
    // main thread while the turn is measured.
    const ended = await inPage(app.driver, `
      const n = args[0];
      const deadline = performance.now() + 60000;
      await new Promise((resolve, reject) => {
        const check = () => {
          if (window.__turnFig.drawn.length >= n && !document.querySelector('.message.is-assistant.is-sending')) resolve();
          else if (performance.now() > deadline) reject(new Error('turn ' + n + ': its first chunk was not drawn, or it did not end'));
          else setTimeout(check, 50);
        };
        setTimeout(check, 50);
      });`, k + 2);
    if (ended.error) throw new Error(ended.error);
    if (k >= 0) {
      const between = useBetween(before, threadUse(app.home));
      if (PROBE) (probed ? probeUse.on : probeUse.off).push(between[PAGE_MAIN_THREAD] ?? { cpuUs: 0, minorFaults: 0, switches: 0 });
      if (probed) { await app.driver.executeScript('window.__probeOff(); window.__probeOff = null;'); await settle(); }
      for (const [key, v] of Object.entries(between)) {
        const u = (use[key] ??= { cpuMs: 0, switches: 0, minorFaults: 0 });
        u.cpuMs += v.cpuMs;
        u.switches += v.switches;
        u.minorFaults += v.minorFaults;
      }
    }
    const got = provider.rounds()[rounds];
    if (k >= 0) turns.push({ providerGot: got.at, providerWrote: reply.written[0] });
  }
  // TURN_FIGURE_SHOT names a PNG file for the window after one more turn, not counted, and a second
  // one ("-running" before ".png") for the window while that turn's answer streams.
  if (process.env.TURN_FIGURE_SHOT) {
    const shot = async (file) => fs.writeFileSync(file, Buffer.from(await app.driver.takeScreenshot(), 'base64'));
    const reply = text(['正在回答的第一块，', '其余的回答。']);
    reply.steps[1].delayMs = 3000;
    provider.script(reply);
    await app.driver.wait(until.elementIsEnabled(area), 60000);
    await area.sendKeys('截图的问题', Key.ENTER);
    await app.driver.wait(async () => (await app.driver.executeScript(
      `const a = document.querySelectorAll('.message.is-assistant'); return a[a.length - 1].textContent.includes('正在回答的第一块');`)), 30000);
    await shot(process.env.TURN_FIGURE_SHOT.replace(/\.png$/, '') + '-running.png');
    await app.driver.wait(async () => !(await app.driver.executeScript(`return document.querySelector('.message.is-assistant.is-sending');`)), 30000);
    await new Promise((r) => setTimeout(r, 500));
    await shot(process.env.TURN_FIGURE_SHOT);
  }
  const rec = await app.driver.executeScript(`
    const r = window.__turnFig, o = performance.timeOrigin;
    return { keydown: r.keydown.map((t) => t + o), sent: r.sent.map((t) => t + o), received: r.received.map((x) => ({ t: x.t + o, id: x.id, alone: x.alone })),
             committed: r.committed.map((t) => t + o), frame: r.frame.map((t) => t + o), drawn: r.drawn.map((t) => t + o) };`);
  // The screenshots' turn, if any, adds a keydown and a send past the counted ones.
  if (rec.sent.length < TURNS + 1 || rec.received.length !== TURNS + 1 || rec.drawn.length !== TURNS + 1) {
    throw new Error(`page marks: ${rec.keydown.length} keydown, ${rec.sent.length} sent, ${rec.received.length} chunk events, ${rec.drawn.length} drawn`);
  }
  // The first chunk is timed alone: one that already holds the rest of the answer came 300 ms late.
  const merged = rec.received.filter((x) => !x.alone).length;
  if (merged) throw new Error(`${merged} turns: the first chunk event came together with the rest of the answer`);
  // Let the log writer catch up before its files are read.
  await new Promise((r) => setTimeout(r, 500));
  const ids = rec.received.slice(1).map((x) => x.id);
  const back = backEndTimes(app.home, ids);
  const deliveries = chunkDeliveries(app.home);
  turns.forEach((t, k) => {
    const b = back.get(ids[k]);
    // The turn's first chunk went out in the first delivery with a chunk event after the turn began.
    const d = b.received === undefined ? undefined : deliveries.find((x) => x.began >= b.received);
    Object.assign(t, b, d ? { deliveryBegan: d.began, deliveryDone: d.done } : {}, {
      keydown: rec.keydown[k + 1], sent: rec.sent[k + 1], event: rec.received[k + 1].t, committed: rec.committed[k + 1], frame: rec.frame[k + 1], drawn: rec.drawn[k + 1],
    });
  });
} finally {
  await app.stop();
  fs.rmSync(app.home, { recursive: true, force: true });
  await provider.close();
}

// The whole and the goal need the back end's first and last record of every turn, and the window's
// side of the delivery its record.
for (const [k, t] of turns.entries()) {
  for (const step of ['received', 'first_chunk_sent', 'deliveryBegan']) {
    if (t[step] === undefined) throw new Error(`turn ${k + 2}: no back-end record of step ${step} in the log (VEXALO_LOG at debug for the turn)`);
  }
}

const STEPS = [
  ['keydown', 'sent', 'page: Enter → command handed to the bridge'],
  ['sent', 'received', 'bridge and dispatch: → the back end\'s turn began'],
  ['received', 'workspace_ready', 'back end: request checked, session folder ready'],
  ['workspace_ready', 'setup_begin', 'back end: stop entry, character'],
  ['setup_begin', 'setup_done', 'back end: configuration, system prompt, memory, attachments'],
  ['setup_done', 'prepared', 'back end: route, conversation, tools'],
  ['prepared', 'asked', 'back end: → the first round asked'],
  ['asked', 'providerGot', 'back end → fake model: the request read'],
  ['providerGot', 'providerWrote', 'fake model: → first piece written'],
  ['providerWrote', 'first_chunk_sent', 'back end: piece read → chunk event sent'],
  ['first_chunk_sent', 'deliveryBegan', 'window: chunk event sent → its delivery begun on the main loop'],
  ['deliveryBegan', 'deliveryDone', 'window: the delivery handed to WebKit'],
  ['deliveryDone', 'event', 'WebKit: → the chunk event in the page'],
  ['first_chunk_sent', 'event', 'window → page: the chunk event delivered'],
  ['event', 'committed', 'page: event → the text in the document'],
  ['committed', 'frame', 'page: → the next frame begun'],
  ['frame', 'drawn', 'page: the frame\'s layout and paint'],
];
console.log(`a turn from Enter to its first chunk drawn, ${turns.length} turns in one session of the real window (after one turn not counted), on one clock:`);
for (const [from, to, label] of STEPS) {
  const xs = turns.filter((t) => t[from] !== undefined && t[to] !== undefined).map((t) => t[to] - t[from]);
  if (xs.length === 0) { console.log(`  ${label}: not recorded`); continue; }
  console.log(`  ${label}: median ${median(xs).toFixed(1)} ms ${range(xs)}`);
}
const whole = turns.map((t) => t.drawn - t.keydown);
const backEnd = turns.map((t) => t.first_chunk_sent - t.received);
const ratios = turns.map((t) => (t.drawn - t.keydown) / (GOAL_FACTOR * (t.first_chunk_sent - t.received) + FRAME_MS));
console.log(`  Enter → first chunk drawn: median ${median(whole).toFixed(1)} ms ${range(whole)}`);
console.log(`  the back end's own time, received → chunk event sent: median ${median(backEnd).toFixed(1)} ms ${range(backEnd)}`);
console.log(`  Enter → drawn against ${GOAL_FACTOR}× the back end's time plus one frame, per turn: median ${median(ratios).toFixed(2)} ${range(ratios, 2)} (goal <= 1): ${median(ratios) <= 1 ? 'met' : 'missed'}`);
const main = use[PAGE_MAIN_THREAD];
if (main) console.log(`  the page's main thread per turn, Enter → the turn's end (10 ms ticks): ${(main.cpuMs / turns.length).toFixed(1)} ms CPU, ${(main.switches / turns.length).toFixed(1)} voluntary switches, ${(main.minorFaults / turns.length).toFixed(0)} minor page faults`);
if (PROBE) {
  const pairs = Math.min(probeUse.on.length, probeUse.off.length);
  const per = (xs, f) => median(xs.map(f));
  for (const [label, f] of [['CPU µs', (u) => u.cpuUs], ['minor page faults', (u) => u.minorFaults], ['voluntary switches', (u) => u.switches]]) {
    const ratios = Array.from({ length: pairs }, (_, i) => f(probeUse.on[i]) / Math.max(1, f(probeUse.off[i])));
    console.log(`  probe ${PROBE}, the page's main thread per turn, ${label}: with ${per(probeUse.on, f).toFixed(0)}, without ${per(probeUse.off, f).toFixed(0)}; with/without per pair median ${median(ratios).toFixed(2)} ${range(ratios, 2)} over ${pairs} pairs`);
  }
}
const top = Object.entries(use).filter(([, v]) => v.cpuMs > 0).sort((a, b) => b[1].cpuMs - a[1].cpuMs).slice(0, 6)
  .map(([k, v]) => `${k} ${(v.cpuMs / turns.length).toFixed(1)}`);
if (top.length) console.log(`  CPU per turn, Enter → the turn's end, ms by thread (top 6): ${top.join(', ')}`);
console.log(`  machine: ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);

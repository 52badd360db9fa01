// Figures of Python runs in the page, in the real window against the real back end, with the
// loopback fake model of the end-to-end suite calling the code tool:
//   1. the first run of a fresh page: the worker is made and the runtime loaded from the program's
//      data folder, then `print(1)` runs;
//   2. warm runs of `print(1)` on the loaded worker.
// Each run is timed by the back end (`execution_ms` of the tool result: from the event sent to the
// page until the page's answer arrived), so the figures hold the bridge both ways as well. That
// field counts whole milliseconds, cut down; the warm runs are also read in microseconds from the
// back end's debug record of each run (its log, with VEXALO_LOG naming the sandbox at debug), and
// the two must agree. The page's clock (performance.now) in WebKit counts whole milliseconds too:
// each of the floor's times is the difference of two such readings, right on average, while the cut
// whole milliseconds of execution_ms are half a millisecond short on average — the microsecond
// figure is the one to set against the floor.
// The floor is the same worker and runtime in a bare WebKit page (bench/lib/python_bare_floor.mjs:
// the page build's worker, the program's runtime files, no React, no chat view, no back end),
// measured in this run in pairs with the program: beside each fresh program a fresh bare window
// (before it in one pair, after it in the next) times its first `print(1)`; then, in the last
// program, warm turns and bare windows alternate the same way, a turn of WARM_RUNS_PER_TURN runs
// against a window of as many, within the same minute. The bare page's warm runs are timed in
// microseconds by the window process's monotonic clock, from the window process to the page and
// back around the worker, as the back end times the program's: each
// ratio is of the two medians of one pair, and the figure is the median of those ratios with their
// range. The same runtime in Node (bench/lib/pyodide_node_floor.mjs), loaded cold before each
// program, stays beside it as a second reference.
// The warm runs' road is cut into its steps: the page's runner marks the event taken, the request
// posted to the worker, the result taken and the answer handed to the bridge (User Timing marks
// "python:*", watched here with a PerformanceObserver), and the rest of the back end's time is the
// bridge both ways and the back end.
// Beside the times, the CPU and the voluntary context switches of the page's main thread and of the
// worker per warm run, in the program (over its warm turns, the turns' own work included) and in the
// bare page (over its warm runs): the page's main thread stands between the back end and the worker
// both ways, so its share shows how much of a run waits for it rather than for Python.
import { By, Key, until, launch, inPage, invoke, bindGeneral, openWithGuideDone } from '../tests/e2e/rig.js';
import { startFakeProvider, text, toolCall } from '../tests/e2e/fake_provider.js';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { threadUse, useBetween, PAGE_MAIN_THREAD } from './lib/thread_use.mjs';
import { pythonBareFloor } from './lib/python_bare_floor.mjs';

// Pairs of first runs (fresh programs) and of warm turns, at least five of each.
const PAIRS = Math.max(5, Number(process.env.PYTHON_PAIRS ?? 5));
const WARM_TURNS = PAIRS;
const WARM_RUNS_PER_TURN = 10;
// Goals against the bare page: a first run within 1.5 times its first run, a warm run within 2
// times its warm run.
const FIRST_GOAL_RATIO = 1.5;
const WARM_GOAL_RATIO = 2;
const binDir = process.env.VEXALO_BIN_DIR ?? new URL('../build/bin', import.meta.url).pathname;
const dist = new URL('../web/dist', import.meta.url).pathname;
// The in-page breakdown gives up on a step after this long, and says which.
const BREAKDOWN_STEP_LIMIT_MS = 60000;
// The whole figure gives up after this long and says where it was, rather than hang the run.
const FIGURE_LIMIT_MS = 30 * 60 * 1000;
let stage = 'start';
setTimeout(() => {
  console.error(`python figures: not done within ${FIGURE_LIMIT_MS / 60000} minutes (at: ${stage})`);
  process.exit(1);
}, FIGURE_LIMIT_MS).unref();

function nodeFloor() {
  const out = execFileSync(process.execPath, [new URL('./lib/pyodide_node_floor.mjs', import.meta.url).pathname, String(WARM_TURNS * WARM_RUNS_PER_TURN)],
    { encoding: 'utf8', timeout: 300000 });
  return JSON.parse(out.trim().split('\n').pop());
}

// The back end's microsecond times of the last runs, one for each of `wholeMs` (their execution_ms,
// in order), from its debug records; each must cut down to its whole milliseconds.
const RUN_RECORD = 'Python 运行结束';
async function runTimesUs(home, wholeMs) {
  const dir = path.join(home, '.vexalo', 'work', 'logs');
  const deadline = Date.now() + 10000;
  for (;;) {
    const records = [];
    for (const f of fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.log')) : []) {
      for (const line of fs.readFileSync(path.join(dir, f), 'utf8').split('\n')) {
        if (!line.includes(RUN_RECORD)) continue;
        const r = JSON.parse(line);
        if (r.fields?.message === RUN_RECORD) records.push(r.fields);
      }
    }
    if (records.length >= wholeMs.length + 1) {
      const last = records.slice(-wholeMs.length);
      last.forEach((r, k) => {
        if (Math.floor(r.execution_us / 1000) !== wholeMs[k]) {
          throw new Error(`run ${k}: ${r.execution_us} µs in the record, ${wholeMs[k]} ms in the result`);
        }
      });
      return last.map((r) => r.execution_us / 1000);
    }
    if (Date.now() > deadline) throw new Error(`${records.length} run records in the log, expected ${wholeMs.length + 1}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor((xs.length - 1) / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms [${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}]`;

// Runs one turn whose model calls the code tool `count` times with `code`; answers the tool results
// the model saw in its last round.
async function turn(app, provider, message, code, count) {
  provider.reset();
  // Each call's code differs by a comment: the engine stops a turn that repeats one call verbatim.
  const calls = Array.from({ length: count }, (_, k) => toolCall('execute_code', { language: 'python', code: `${code}  # ${k}` }));
  provider.script(...calls, text('完成'));
  const area = await app.driver.wait(until.elementLocated(By.css('.composer textarea')), 15000);
  await app.driver.wait(until.elementIsEnabled(area), 60000);
  await area.sendKeys(message, Key.ENTER);
  await provider.waitForRounds(count + 1, 300000);
  const contents = provider.rounds()[count].body.messages.filter((m) => m.role === 'tool').slice(-count).map((m) => m.content);
  const results = contents.map((c) => { try { return JSON.parse(c); } catch { throw new Error(`a run failed: ${c.slice(0, 300)}`); } });
  for (const r of results) {
    if (r.exit_code !== 0 || r.stdout !== '1') throw new Error(`a run did not print 1: ${JSON.stringify(r).slice(0, 300)}`);
  }
  if (results.length !== count) throw new Error(`expected ${count} results, got ${results.length}`);
  return results;
}

// Each first run is in a fresh program (a new page, worker and runtime load); the warm runs follow
// in the last one.
const FIRST_RUNS = PAIRS;
const WORKER_THREAD = 'WebKitWebProces/WebCore: Worker';
const provider = await startFakeProvider();
const firsts = [];
const bareFirsts = [];
let bareWarm = [];
let bareWarmUs = [];
const firstPairs = [];
const warmPairs = [];
let bareRendering = '?';
const steps = { card: [], before: [], worker: [], after: [], road: [] };
const nodeFirsts = [];
let nodeWarm = [];
let warm = [];
let warmUs = [];
let breakdown = {};
const programUse = [];
const bareUse = [];
for (let i = 0; i < FIRST_RUNS; i++) {
  stage = `Node floor ${i + 1}`;
  const floor = nodeFloor();
  nodeFirsts.push(floor.first_ms);
  nodeWarm.push(...floor.warm_ms);
  console.log(`floor ${i + 1}, Node: load ${floor.load_ms.toFixed(0)} ms, load and first run ${floor.first_ms.toFixed(0)} ms`);
  // The bare window goes first in even pairs and after the program in odd ones.
  const bareFloor = async () => {
    stage = `bare page floor ${i + 1}`;
    const bare = await pythonBareFloor({ binDir, dist, warm: WARM_RUNS_PER_TURN });
    bareFirsts.push(bare.first_ms);
    bareRendering = bare.cpu_rendering;
    console.log(`floor ${i + 1}, bare page: first run ${bare.first_ms.toFixed(0)} ms`);
    return bare;
  };
  let bare = i % 2 === 0 ? await bareFloor() : null;
  stage = `program ${i + 1}: start and first run`;
  const app = await launch({ env: { VEXALO_LOG: 'info,vexalo_work_lib::sandbox=debug' } });
  try {
    await bindGeneral(app.driver, provider.baseUrl);
    // The back end's wait for a Python answer (30 s by default) must hold the first run's runtime
    // load on a loaded machine too.
    const limit = await invoke(app.driver, 'update_global_config', { req: { sandbox_timeout_secs: 180 } });
    if (!limit.ok) throw new Error(`update_global_config: ${limit.error}`);
    await openWithGuideDone(app.driver);
    const [first] = await turn(app, provider, '第一次运行', 'print(1)', 1);
    firsts.push(first.execution_ms);
    console.log(`first run in program ${i + 1}: ${first.execution_ms} ms`);
    bare ??= await bareFloor();
    firstPairs.push(first.execution_ms / bare.first_ms);
    if (i === 0) {
      stage = 'in-page breakdown';
      // Where a load's time goes: the files through the app:// scheme, and compiling the module.
      // Each step has its own limit, so that a step that never ends fails the figure by its name.
      await app.driver.manage().setTimeouts({ script: BREAKDOWN_STEP_LIMIT_MS * 6 });
      const parts = await inPage(app.driver, `
        const limit = args[0];
        const out = {};
        const step = async (name, work) => {
          const aborter = new AbortController();
          let timer;
          const late = new Promise((_, reject) => { timer = setTimeout(() => { aborter.abort(); reject(new Error('in-page breakdown: ' + name + ' did not finish within ' + limit + ' ms')); }, limit); });
          const t = performance.now();
          try { const bytes = await Promise.race([work(aborter.signal), late]); out[name] = { ms: performance.now() - t, bytes }; }
          finally { clearTimeout(timer); }
        };
        for (const f of ['pyodide.js', 'pyodide.asm.js', 'python_stdlib.zip', 'pyodide-lock.json']) {
          await step(f, async (signal) => (await (await fetch('/pyodide/' + f, { signal })).arrayBuffer()).byteLength);
        }
        await step('pyodide.asm.wasm fetched', async (signal) => (await (await fetch('/pyodide/pyodide.asm.wasm', { signal })).arrayBuffer()).byteLength);
        await step('pyodide.asm.wasm fetched and compiled', async (signal) => { await WebAssembly.compileStreaming(fetch('/pyodide/pyodide.asm.wasm', { signal })); return 0; });
        return out;`, BREAKDOWN_STEP_LIMIT_MS);
      if (parts.error) throw new Error(parts.error);
      breakdown = parts.value;
    }
    if (i === FIRST_RUNS - 1) {
      stage = 'warm runs';
      await app.driver.executeScript(`
        window.__pythonSteps = [];
        // The card's event of each call, taken just after the chat's own listener has taken it.
        window.__VEXALO_IPC__.listen('chat-stream-tool-call', () => window.__pythonSteps.push(['tool-call', null, performance.now()]));
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) if (e.name.startsWith('python:')) window.__pythonSteps.push([e.name.slice(7), e.detail, e.startTime]);
        }).observe({ type: 'mark' });`);
      const before = threadUse(app.home);
      // Turn and bare window alternate, the one going first changing from pair to pair; the bare
      // windows run under another HOME, so the program's thread figures leave them out.
      const results = [];
      const bareTurns = [];
      for (let k = 0; k < WARM_TURNS; k++) {
        const bareTurn = async () => {
          stage = `warm pair ${k + 1}: bare page`;
          const b = await pythonBareFloor({ binDir, dist, warm: WARM_RUNS_PER_TURN });
          bareUse.push(b.warm_use);
          bareWarm.push(...b.warm_ms);
          bareWarmUs.push(...b.warm_us_ms);
          bareTurns.push(b.warm_us_ms);
        };
        if (k % 2 === 1) await bareTurn();
        stage = `warm pair ${k + 1}: program turn`;
        results.push(...(await turn(app, provider, `再运行几次 ${k}`, 'print(1)', WARM_RUNS_PER_TURN)));
        if (k % 2 === 0) await bareTurn();
      }
      programUse.push(useBetween(before, threadUse(app.home)));
      warm.push(...results.map((r) => r.execution_ms));
      warmUs = await runTimesUs(app.home, results.map((r) => r.execution_ms));
      for (let k = 0; k < WARM_TURNS; k++) {
        warmPairs.push(median(warmUs.slice(k * WARM_RUNS_PER_TURN, (k + 1) * WARM_RUNS_PER_TURN)) / median(bareTurns[k]));
      }
      const marks = await app.driver.executeScript('return window.__pythonSteps');
      const byRun = new Map();
      const cards = marks.filter(([step]) => step === 'tool-call').map(([, , t]) => t);
      for (const [step, id, t] of marks) { if (step === 'tool-call') continue; if (!byRun.has(id)) byRun.set(id, {}); byRun.get(id)[step] = t; }
      const runs = [...byRun.values()].filter((m) => m.received !== undefined && m.sent !== undefined);
      // The k-th card event belongs to the k-th run (one call after the other).
      runs.forEach((m, n) => { if (n < cards.length) steps.card.push(m.received - cards[n]); });
      // The turn's results carry no exec id: runs are matched to the back end's times in order.
      runs.forEach((m, n) => {
        steps.before.push(m.posted - m.received);
        steps.worker.push(m.result - m.posted);
        steps.after.push(m.sent - m.result);
        if (n < warmUs.length) steps.road.push(warmUs[n] - (m.sent - m.received));
      });
    }
  } finally {
    await app.stop();
    fs.rmSync(app.home, { recursive: true, force: true });
  }
}
await provider.close();

console.log('Python in the page (Pyodide 0.27.5, runtime files served from share/vexalo/pyodide), times from the event');
console.log('sent to the page until its answer arrived at the back end:');
const firstFloor = median(bareFirsts);
const warmFloor = median(bareWarmUs);
const firstRatio = median(firstPairs);
const warmRatio = median(warmPairs);
const pairText = (rs) => `per pair median ${median(rs).toFixed(2)} [${Math.min(...rs).toFixed(2)}–${Math.max(...rs).toFixed(2)}], ${rs.length} pairs`;
console.log(`  CPU painting (WEBKIT_SKIA_ENABLE_CPU_RENDERING) of the bare page: ${bareRendering}`);
console.log(`  first run (new worker, runtime load, print(1)), ${firsts.length} programs: ${fmt(firsts)}`);
console.log(`    floor, the same worker's first run in a bare page, ${bareFirsts.length} windows: ${fmt(bareFirsts)}`);
console.log(`    ratio ${pairText(firstPairs)} (goal <= ${FIRST_GOAL_RATIO}): ${firstRatio <= FIRST_GOAL_RATIO ? 'met' : 'missed'}; ${(median(firsts) / firstFloor).toFixed(2)} of the medians`);
console.log(`    pair-ratios first ${firstPairs.map((r) => r.toFixed(4)).join(' ')}`);
console.log(`    second reference, the same load and first run in Node, ${nodeFirsts.length} processes: ${fmt(nodeFirsts)}, ratio ${(median(firsts) / median(nodeFirsts)).toFixed(2)}`);
console.log(`  warm print(1), ${warmUs.length} runs, the back end's times in microseconds: ${fmt(warmUs)}`);
console.log(`    the same runs' execution_ms (whole milliseconds, cut down): ${fmt(warm)}, ratio ${(median(warm) / warmFloor).toFixed(2)}`);
console.log(`    floor, the same worker's warm run in a bare page (the window process's clock, in microseconds), ${bareWarmUs.length} runs: ${fmt(bareWarmUs)}`);
console.log(`      the same runs by the page's clock (whole milliseconds): ${fmt(bareWarm)}`);
console.log(`    ratio ${pairText(warmPairs)}, a turn of ${WARM_RUNS_PER_TURN} against a bare window of as many (goal <= ${WARM_GOAL_RATIO}): ${warmRatio <= WARM_GOAL_RATIO ? 'met' : 'missed'}; ${(median(warmUs) / warmFloor).toFixed(2)} of the medians`);
console.log(`    pair-ratios warm ${warmPairs.map((r) => r.toFixed(4)).join(' ')}`);
console.log(`    second reference, the worker's call sequence in Node, ${nodeWarm.length} runs: ${fmt(nodeWarm)}, ratio ${(median(warmUs) / median(nodeWarm)).toFixed(2)}`);
if (steps.road.length) {
  console.log(`  a warm run's road, ${steps.road.length} runs:`);
  if (steps.card.length) console.log(`    page, the card's event (chat-stream-tool-call) taken to the run's event taken: ${fmt(steps.card)}`);
  console.log(`    page, event taken to the request posted to the worker: ${fmt(steps.before)}`);
  console.log(`    worker, posted to its result taken on the page's main thread: ${fmt(steps.worker)}`);
  console.log(`    page, result taken to the answer handed to the bridge: ${fmt(steps.after)}`);
  console.log(`    bridge both ways and the back end (the rest of the back end's time): ${fmt(steps.road)}`);
}
// Per warm run: in the program the turns' own work (model rounds, cards, the store) is in these too,
// not only the runs'. The bare page's windows ran WARM_RUNS_PER_TURN runs each.
const perRun = (uses, runs, key, field) => uses.reduce((a, u) => a + (u[key]?.[field] ?? 0), 0) / runs;
const threadLine = (uses, runs) =>
  `main thread ${perRun(uses, runs, PAGE_MAIN_THREAD, 'cpuMs').toFixed(2)} ms CPU, ${perRun(uses, runs, PAGE_MAIN_THREAD, 'switches').toFixed(1)} switches; ` +
  `worker ${perRun(uses, runs, WORKER_THREAD, 'cpuMs').toFixed(2)} ms CPU, ${perRun(uses, runs, WORKER_THREAD, 'switches').toFixed(1)} switches`;
if (programUse.length && warm.length) {
  const bareRuns = bareUse.length * WARM_RUNS_PER_TURN;
  console.log(`  the page's threads per warm run (10 ms ticks; ${warm.length} program runs, ${bareRuns} bare page runs):`);
  console.log(`    program: ${threadLine(programUse, warm.length)}`);
  if (bareRuns) console.log(`    bare page: ${threadLine(bareUse, bareRuns)}`);
  const all = {};
  for (const u of programUse) for (const [k, v] of Object.entries(u)) all[k] = (all[k] ?? 0) + v.cpuMs;
  const top = Object.entries(all).filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1]).slice(0, 6)
    .map(([k, v]) => `${k} ${(v / warm.length).toFixed(2)}`);
  console.log(`    program, CPU per warm run over its whole turn, ms by thread (top 6): ${top.join(', ')}`);
  const switches = (uses, runs) => uses.reduce((a, u) => a + Object.values(u).reduce((b, v) => b + v.switches, 0), 0) / runs;
  if (bareRuns) console.log(`    voluntary switches per warm run over every thread: program ${switches(programUse, warm.length).toFixed(1)}, bare page ${switches(bareUse, bareRuns).toFixed(1)}`);
}
const sizes = ['pyodide.asm.wasm', 'python_stdlib.zip', 'pyodide.asm.js'].map((f) => {
  const file = path.join(binDir, `../share/vexalo/pyodide/${f}`);
  return `${f} ${(fs.statSync(file).size / 1e6).toFixed(1)} MB`;
});
console.log(`  runtime files: ${sizes.join(', ')}`);
for (const [name, v] of Object.entries(breakdown)) console.log(`  in the page, ${name}: ${v.ms.toFixed(1)} ms${v.bytes ? ` (${(v.bytes / 1e6).toFixed(1)} MB)` : ''}`);
console.log(`  machine: ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);

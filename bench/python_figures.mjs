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
// the page build's worker, the program's runtime files, no React, no chat view, no back end).
// Beside each fresh program a fresh bare window (before it in one pair, after it in the next) times
// its first `print(1)`. The warm runs are set against one bare page kept open beside the last
// program, like for like: the same worker for all pairs as the program keeps its own, both warmed
// by one first run and one uncounted turn (batch) of warm runs before the pairs (a fresh window's
// first warm runs fall while the runtime is still being compiled to its faster tiers, so such a
// floor moved from pair to pair by more than the program did), the bare page's runs spaced as far
// apart as the program's last turn's were by its model rounds, and both timed on the window
// process's monotonic clock in microseconds (the program's by the back end, from the event sent to
// the page until its answer; the bare page's from a mark it posts before the run until the mark
// with the result: one hop from the window process to the page and one back around the worker).
// Turns and batches alternate in the same minute, the one going first changing from pair to pair;
// each ratio is of the two medians of one pair, and the figure is the median of those ratios with
// their range. The same runtime in Node (bench/lib/pyodide_node_floor.mjs), loaded cold before each
// program, stays beside it as a second reference. PYTHON_WARM_ONLY=1 runs one program only, for the
// warm figures.
// The warm runs' road is cut into its steps: the page's runner marks the event taken, the request
// posted to the worker, the result taken and the answer handed to the bridge (User Timing marks
// "python:*", watched here with a PerformanceObserver), and the rest of the back end's time is the
// bridge both ways and the back end.
// Beside the times, the CPU (the scheduler's own count, in microseconds) and the voluntary context
// switches of the page's main thread and of the worker per warm run: in the program over each turn
// of runs alone, from the message sent until the page has ended the turn and settled, and the same
// less a turn of text alone read the same way beside it (the turn's own work: the message, the
// model's rounds and answer drawn, the driver's calls), which is the runs' own; in the bare page
// over each batch alone. The page's main thread stands between the back end and the worker both
// ways, so its share shows how much of a run waits for it rather than for Python; the main thread's
// CPU per run is also given as the median of per-pair ratios, runs' own against the bare page's.
import { By, Key, until, launch, inPage, invoke, bindGeneral, openWithGuideDone } from '../tests/e2e/rig.js';
import { startFakeProvider, text, toolCall } from '../tests/e2e/fake_provider.js';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { threadUse, useBetween, PAGE_MAIN_THREAD } from './lib/thread_use.mjs';
import { pythonBareFloor, openPythonBarePage } from './lib/python_bare_floor.mjs';

// Pairs of first runs (fresh programs) and of warm turns, at least five of each.
const PAIRS = Math.max(5, Number(process.env.PYTHON_PAIRS ?? 5));
const WARM_TURNS = PAIRS;
const WARM_RUNS_PER_TURN = 10;
// Goals against the bare page: a first run within 1.5 times its first run, a warm run within 2
// times its warm run.
const FIRST_GOAL_RATIO = 1.5;
const WARM_GOAL_RATIO = 2;
const binDir = process.env.VEXALO_BIN_DIR ?? new URL('../build/bin', import.meta.url).pathname;
const dist = process.env.VEXALO_WEB_DIST ?? new URL('../web/dist', import.meta.url).pathname;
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
// in order), from its debug records, once `total` records are in (the last runs end there); each
// must cut down to its whole milliseconds.
const RUN_RECORD = 'Python 运行结束';
async function runTimesUs(home, wholeMs, total) {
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
    if (records.length >= total) {
      const last = records.slice(total - wholeMs.length, total);
      last.forEach((r, k) => {
        if (Math.floor(r.execution_us / 1000) !== wholeMs[k]) {
          throw new Error(`run ${k}: ${r.execution_us} µs in the record, ${wholeMs[k]} ms in the result`);
        }
      });
      return last.map((r) => r.execution_us / 1000);
    }
    if (Date.now() > deadline) throw new Error(`${records.length} run records in the log, expected ${total}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor((xs.length - 1) / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms [${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}]`;

// How long a turn's end is left to settle before its reading: the chat view's held draws (a Python
// card's hold, the text's flush) all end within it.
const TURN_SETTLE_MS = 400;

// Runs one turn whose model calls the code tool `count` times with `code` (none: a turn of text
// alone); answers the tool results the model saw in its last round. It returns once the page has
// ended the turn (its 停止 button is gone) and TURN_SETTLE_MS have passed, so that a reading taken
// around it holds the whole turn and nothing of it falls into what is read next.
async function turn(app, provider, message, code, count) {
  provider.reset();
  // Each call's code differs by a comment: the engine stops a turn that repeats one call verbatim.
  const calls = Array.from({ length: count }, (_, k) => toolCall('execute_code', { language: 'python', code: `${code}  # ${k}` }));
  provider.script(...calls, text('完成'));
  const area = await app.driver.wait(until.elementLocated(By.css('.composer textarea')), 15000);
  await app.driver.wait(until.elementIsEnabled(area), 60000);
  await area.sendKeys(message, Key.ENTER);
  await provider.waitForRounds(count + 1, 300000);
  const ended = await inPage(app.driver, `
    const [settle] = args;
    const running = () => [...document.querySelectorAll('.composer button')].some((b) => b.textContent.includes('停止'));
    if (running()) {
      await new Promise((resolve) => {
        const seen = new MutationObserver(() => { if (!running()) { seen.disconnect(); resolve(); } });
        seen.observe(document.querySelector('.composer') ?? document.body, { childList: true, subtree: true, characterData: true });
        if (!running()) { seen.disconnect(); resolve(); }
      });
    }
    await new Promise((r) => setTimeout(r, settle));
    return true;`, TURN_SETTLE_MS);
  if (ended.error) throw new Error(`the turn's end: ${ended.error}`);
  if (count === 0) return [];
  // The round that answers the last call carries the turn's results; another request of the
  // engine's own (a title, a summary) may have come between, so it is found by its messages.
  const rounds = provider.rounds();
  const last = rounds.findLast((r) => (r.body.messages ?? []).filter((m) => m.role === 'tool').length >= count);
  if (!last) throw new Error(`no round carries ${count} tool results: ${rounds.map((r) => (r.body.messages ?? []).map((m) => m.role).join(',')).join(' | ').slice(0, 600)}`);
  const contents = last.body.messages.filter((m) => m.role === 'tool').slice(-count).map((m) => m.content);
  const results = contents.map((c) => { try { return JSON.parse(c); } catch { throw new Error(`a run failed: ${c.slice(0, 300)}`); } });
  for (const r of results) {
    if (r.exit_code !== 0 || r.stdout !== '1') throw new Error(`a run did not print 1: ${JSON.stringify(r).slice(0, 300)}`);
  }
  if (results.length !== count) throw new Error(`expected ${count} results, got ${results.length}`);
  return results;
}

// Each first run is in a fresh program (a new page, worker and runtime load); the warm runs follow
// in the last one.
// PYTHON_WARM_ONLY=1 keeps one program only: its first run has no pairs, its warm runs all of theirs
// (a quick look at the warm figures; the first runs' figure needs the pairs).
const FIRST_RUNS = process.env.PYTHON_WARM_ONLY === '1' ? 1 : PAIRS;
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
const textTurnUse = [];
const bareUse = [];
const gaps = [];
// Per pair: the page's main-thread CPU per run of the program's turn, less its turn of text alone,
// against the bare page's per run.
const cpuPairs = [];
const cpuUsOf = (use, key) => use?.[key]?.cpuUs ?? 0;
for (let i = 0; i < FIRST_RUNS; i++) {
  stage = `Node floor ${i + 1}`;
  const floor = nodeFloor();
  nodeFirsts.push(floor.first_ms);
  nodeWarm.push(...floor.warm_ms);
  console.log(`floor ${i + 1}, Node: load ${floor.load_ms.toFixed(0)} ms, load and first run ${floor.first_ms.toFixed(0)} ms`);
  // The bare window goes first in even pairs and after the program in odd ones.
  const bareFloor = async () => {
    stage = `bare page floor ${i + 1}`;
    const bare = await pythonBareFloor({ binDir, dist, warm: 0 });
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
      // The steps of the runs since the last call, each run's marks by name, in order.
      const takeSteps = async () => {
        const marks = await app.driver.executeScript('return window.__pythonSteps.splice(0)');
        const byRun = new Map();
        const cardsAt = marks.filter(([step]) => step === 'tool-call').map(([, , t]) => t);
        for (const [step, id, t] of marks) { if (step === 'tool-call') continue; if (!byRun.has(id)) byRun.set(id, {}); byRun.get(id)[step] = t; }
        const runs = [...byRun.values()].filter((m) => m.received !== undefined && m.sent !== undefined);
        return { runs, cardsAt };
      };
      // The program's runs are spaced by its model rounds: from one run's answer to the next run's
      // event. The bare page spaces its batch's runs by the median of the last turn's.
      const gapOf = (runs) => (runs.length > 1 ? median(runs.slice(1).map((m, n) => m.received - runs[n].sent)) : 0);
      // One bare page for every pair, its worker warmed as far as the program's: each has had one
      // first run, and each now has one turn (batch) of warm runs that counts for nothing, so both
      // workers are past the runtime's compiling to its faster tiers when the pairs begin.
      stage = 'warm runs: the bare page';
      const barePage = await openPythonBarePage({ binDir, dist });
      try {
        stage = 'warm runs: warming up';
        await turn(app, provider, '预热', 'print(1)', WARM_RUNS_PER_TURN);
        let gapMs = gapOf((await takeSteps()).runs);
        await barePage.batch({ runs: WARM_RUNS_PER_TURN, gapMs });
        // The records so far: the first run's and the warm-up's.
        let recorded = 1 + WARM_RUNS_PER_TURN;
        // Turn and batch alternate, the one going first changing from pair to pair. Each side's
        // threads are read around its own turn or batch alone: the bare page runs under another HOME,
        // and the program idles meanwhile outside its readings. The program's turn of runs has a turn
        // of text alone beside it, read the same way, whose work (the message sent, the model's
        // rounds and answer drawn, the driver's calls) is the turn's own and not its runs'.
        const results = [];
        for (let k = 0; k < WARM_TURNS; k++) {
          const bareTurn = async () => {
            stage = `warm pair ${k + 1}: bare page`;
            const b = await barePage.batch({ runs: WARM_RUNS_PER_TURN, gapMs });
            bareUse.push(b.use);
            bareWarm.push(...b.warm_ms);
            bareWarmUs.push(...b.warm_us_ms);
            return b.warm_us_ms;
          };
          let bareTimes = k % 2 === 1 ? await bareTurn() : null;
          stage = `warm pair ${k + 1}: program turn`;
          const before = threadUse(app.home);
          const got = await turn(app, provider, `再运行几次 ${k}`, 'print(1)', WARM_RUNS_PER_TURN);
          const use = useBetween(before, threadUse(app.home));
          const pairUs = await runTimesUs(app.home, got.map((r) => r.execution_ms), (recorded += got.length));
          stage = `warm pair ${k + 1}: turn of text alone`;
          const beforeText = threadUse(app.home);
          await turn(app, provider, `只回答 ${k}`, '', 0);
          const textUse = useBetween(beforeText, threadUse(app.home));
          programUse.push(use);
          textTurnUse.push(textUse);
          const { runs, cardsAt } = await takeSteps();
          gapMs = gapOf(runs);
          gaps.push(gapMs);
          bareTimes ??= await bareTurn();
          results.push(...got);
          warmUs.push(...pairUs);
          warmPairs.push(median(pairUs) / median(bareTimes));
          const bareRunUs = cpuUsOf(bareUse.at(-1), PAGE_MAIN_THREAD) / WARM_RUNS_PER_TURN;
          cpuPairs.push((cpuUsOf(use, PAGE_MAIN_THREAD) - cpuUsOf(textUse, PAGE_MAIN_THREAD)) / WARM_RUNS_PER_TURN / bareRunUs);
          // The k-th card event belongs to the k-th run (one call after the other).
          runs.forEach((m, n) => { if (n < cardsAt.length) steps.card.push(m.received - cardsAt[n]); });
          // The turn's results carry no exec id: runs are matched to the back end's times in order.
          runs.forEach((m, n) => {
            steps.before.push(m.posted - m.received);
            steps.worker.push(m.result - m.posted);
            steps.after.push(m.sent - m.result);
            if (n < pairUs.length) steps.road.push(pairUs[n] - (m.sent - m.received));
          });
        }
        warm.push(...results.map((r) => r.execution_ms));
      } finally {
        await barePage.close();
      }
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
// Per warm run, by the scheduler's microseconds: the program's over its turns of runs (the turns'
// own work in it too) and over the same less its turns of text alone (the runs' own work), the
// bare page's over its batches. The bare page's batches ran WARM_RUNS_PER_TURN runs each.
const perRun = (uses, runs, key, field) => uses.reduce((a, u) => a + (u[key]?.[field] ?? 0), 0) / runs;
const cpuLine = (uses, runs, key, less = []) =>
  `${((perRun(uses, runs, key, 'cpuUs') - perRun(less, runs, key, 'cpuUs')) / 1000).toFixed(2)} ms CPU, ` +
  `${(perRun(uses, runs, key, 'switches') - perRun(less, runs, key, 'switches')).toFixed(1)} switches, ` +
  `${(perRun(uses, runs, key, 'minorFaults') - perRun(less, runs, key, 'minorFaults')).toFixed(0)} minor faults`;
const threadLine = (uses, runs, less = []) =>
  `main thread ${cpuLine(uses, runs, PAGE_MAIN_THREAD, less)}; worker ${cpuLine(uses, runs, WORKER_THREAD, less)}`;
if (programUse.length && warm.length) {
  const bareRuns = bareUse.length * WARM_RUNS_PER_TURN;
  console.log(`  the page's threads per warm run (${warm.length} program runs in ${programUse.length} turns, ${bareRuns} bare page runs; runs spaced ${fmt(gaps)} apart by the model's rounds, the bare page's as much):`);
  console.log(`    program, over its turns of runs: ${threadLine(programUse, warm.length)}`);
  console.log(`    program, the same less as many turns of text alone: ${threadLine(programUse, warm.length, textTurnUse)}`);
  console.log(`      a turn of text alone: main thread ${(perRun(textTurnUse, textTurnUse.length, PAGE_MAIN_THREAD, 'cpuUs') / 1000).toFixed(2)} ms CPU`);
  if (bareRuns) console.log(`    bare page: ${threadLine(bareUse, bareRuns)}`);
  if (cpuPairs.length) console.log(`    main-thread CPU per run, the runs' own against the bare page's: ratio ${pairText(cpuPairs)}`);
  console.log(`    pair-ratios main-thread CPU ${cpuPairs.map((r) => r.toFixed(4)).join(' ')}`);
  const all = {};
  for (const u of programUse) for (const [k, v] of Object.entries(u)) all[k] = (all[k] ?? 0) + v.cpuUs / 1000;
  const top = Object.entries(all).filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1]).slice(0, 6)
    .map(([k, v]) => `${k} ${(v / warm.length).toFixed(2)}`);
  console.log(`    program, CPU per warm run over its whole turn, ms by thread (top 6): ${top.join(', ')}`);
  // Summed by thread name: a name whose threads ended between the readings (a pool's) counts none,
  // rather than less than none.
  const switches = (uses, runs) => uses.reduce((a, u) => a + Object.values(u).reduce((b, v) => b + Math.max(0, v.switches), 0), 0) / runs;
  if (bareRuns) console.log(`    voluntary switches per warm run over every thread: program ${switches(programUse, warm.length).toFixed(1)} (${(switches(programUse, warm.length) - switches(textTurnUse, warm.length)).toFixed(1)} less its turns of text alone), bare page ${switches(bareUse, bareRuns).toFixed(1)}`);
}
const sizes = ['pyodide.asm.wasm', 'python_stdlib.zip', 'pyodide.asm.js'].map((f) => {
  const file = path.join(binDir, `../share/vexalo/pyodide/${f}`);
  return `${f} ${(fs.statSync(file).size / 1e6).toFixed(1)} MB`;
});
console.log(`  runtime files: ${sizes.join(', ')}`);
for (const [name, v] of Object.entries(breakdown)) console.log(`  in the page, ${name}: ${v.ms.toFixed(1)} ms${v.bytes ? ` (${(v.bytes / 1e6).toFixed(1)} MB)` : ''}`);
console.log(`  machine: ${os.cpus().length} cores, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);

// The floor of the Python figures that runs what the program runs: the page build's own Python
// worker (assets/pyodide-worker-*.js) and the runtime files of the program's data folder, in a bare
// WebKit page (vexalo-bare-window: no React, no chat view, no back end, no bridge). One call is one
// fresh window: it makes the worker, times the first `print(1)` (worker start, runtime load, run)
// and then `warm` more runs one after another, each from the post to the worker until its result,
// and ends. Each warm run is timed twice: by the page's clock (whole milliseconds in WebKit), from
// the post to the worker until its result, and by the window process's monotonic clock in
// microseconds (the "benchMark" handler of vexalo-bare-window): from a mark the page posts, whose
// answer it waits for before it posts the run, until the mark it posts with the result. That is
// the road the back end times a program's run on, one hop from the window process to the page and
// one back around the worker, without the program's page and bridge.
// Answers {first_ms, warm_ms: [...], warm_us_ms: [...] (the microsecond times, in ms), cpu_rendering,
// warm_use}: warm_use is what each of the window's threads used over the warm runs
// (bench/lib/thread_use.mjs), read from /proc just before the page starts them (it waits a moment
// for that) and just after their report.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { threadUse, useBetween } from './thread_use.mjs';

// How long the page waits after saying it is about to start the warm runs, for the reading.
const READING_PAUSE_MS = 400;

function page(workerFile, warm) {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="UTF-8" /><title>python floor</title></head>
<body><p>Python floor</p><script>
(async () => {
  const report = (value) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(value));
  const mark = (text) => window.webkit.messageHandlers.benchMark.postMessage(text);
  try {
    let next = 0;
    const waiting = new Map();
    const t0 = performance.now();
    const worker = new Worker('/assets/${workerFile}', { type: 'classic', name: 'python' });
    worker.onmessage = (e) => {
      const m = e.data;
      if (m && m.type === 'result' && waiting.has(m.execId)) { mark('result ' + m.execId); waiting.get(m.execId)(m.result); waiting.delete(m.execId); }
    };
    worker.onerror = (e) => report({ error: 'worker failed: ' + (e.message || e) });
    // The mark before a run is answered before the run is posted, so the window process's clock
    // read it no later than the run began (a busy machine could otherwise hand both marks over
    // together); the one after is read once the result is in, as the back end reads an answer.
    // from: the page's time the run counts from (the first run's: before the worker was made).
    const run = async (from) => {
      const execId = 'floor-' + (next++);
      await mark('posted ' + execId);
      const t = from ?? performance.now();
      const done = new Promise((resolve) => waiting.set(execId, (result) => resolve({ ms: performance.now() - t, result })));
      worker.postMessage({ type: 'exec', execId, code: 'print(1)  # ' + execId });
      return done;
    };
    const first = await run(t0);
    if (first.result.stdout !== '1') throw new Error('the first run printed ' + JSON.stringify(first.result));
    report({ phase: 'warm-begin' });
    await new Promise((r) => setTimeout(r, ${READING_PAUSE_MS}));
    const warm = [];
    for (let i = 0; i < ${warm}; i++) {
      const r = await run();
      if (r.result.stdout !== '1') throw new Error('a warm run printed ' + JSON.stringify(r.result));
      warm.push(r.ms);
    }
    report({ first_ms: first.ms, warm_ms: warm });
  } catch (e) {
    report({ error: String(e && e.message || e) });
  }
})();
</script></body></html>
`;
}

export async function pythonBareFloor({ binDir, dist, warm = 30, timeoutMs = 300000 }) {
  const workerFile = fs.readdirSync(path.join(dist, 'assets')).find((f) => /^pyodide-worker-.*\.js$/.test(f));
  if (!workerFile) throw new Error(`no Python worker in ${dist}/assets`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-python-floor-'));
  // A home of its own: the window's processes are found by it, and its caches stay in it.
  const home = path.join(dir, 'home');
  try {
    fs.mkdirSync(path.join(dir, 'assets'));
    fs.mkdirSync(home);
    fs.copyFileSync(path.join(dist, 'assets', workerFile), path.join(dir, 'assets', workerFile));
    fs.writeFileSync(path.join(dir, 'index.html'), page(workerFile, warm));
    const env = { ...process.env, HOME: home, XDG_CACHE_HOME: path.join(home, '.cache'), VEXALO_BENCH_KEEP_OPEN: '1' };
    delete env.VEXALO_BENCH_T0_NS;
    const child = spawn(path.join(binDir, 'vexalo-bare-window'), [dir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let begun = null;
    let use = null;
    const at = {};
    child.stderr.on('data', (d) => { stderr += d; });
    const value = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the bare Python page gave no report within ${timeoutMs} ms`)), timeoutMs);
      const done = (f) => { clearTimeout(timer); f(); };
      child.on('exit', (code, signal) => done(() => reject(new Error(`the bare Python page ended without a report (status ${code}, ${signal ?? ''}): ${stderr.slice(-500)}`))));
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (d) => {
        stdout += d;
        let nl;
        while ((nl = stdout.indexOf('\n')) >= 0) {
          const line = stdout.slice(0, nl);
          stdout = stdout.slice(nl + 1);
          const rendering = /^cpu-rendering (\S+)/.exec(line);
          if (rendering) child.rendering = rendering[1];
          const mark = /^bench-mark (\d+) (posted|result) (floor-\d+)$/.exec(line);
          if (mark) (at[mark[3]] ??= {})[mark[2]] = Number(mark[1]);
          if (!line.startsWith('bench-report ')) continue;
          const v = JSON.parse(line.slice('bench-report '.length));
          if (v.phase === 'warm-begin') { begun = threadUse(home); continue; }
          if (begun) use = useBetween(begun, threadUse(home));
          done(() => resolve(v));
        }
      });
    }).finally(() => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    });
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
    if (value.error) throw new Error(`the bare Python page: ${value.error}`);
    value.cpu_rendering = child.rendering ?? '?';
    value.warm_use = use ?? {};
    // The warm runs are floor-1 onwards (floor-0 is the first run).
    value.warm_us_ms = value.warm_ms.map((_, k) => {
      const t = at[`floor-${k + 1}`];
      if (!t || t.posted === undefined || t.result === undefined) throw new Error(`the bare Python page's run floor-${k + 1} has no marks`);
      return (t.result - t.posted) / 1000;
    });
    return value;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A bare page kept open for the warm pairs: one window, one worker, loaded once, whose warm runs go
// on batch after batch on the same worker, as the program's go on turn after turn on its own. A
// fresh window per pair timed its first ten runs a moment after the runtime's load, while the
// runtime was still being compiled to its faster tiers in the background; the program's worker had
// long been past that, so the floor moved by pair and the ratios with it. Batches are asked for by
// files the page fetches (go-<n>.json in its folder: {runs, gapMs} or {stop: true}); it looks for
// the next every POLL_MS while no batch runs. gapMs spaces a batch's runs as the program's runs
// are spaced by its model rounds: each waits that long after the last one's result.
const POLL_MS = 50;

function keptPage(workerFile) {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="UTF-8" /><title>python floor</title></head>
<body><p>Python floor</p><script>
(async () => {
  const report = (value) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(value));
  const mark = (text) => window.webkit.messageHandlers.benchMark.postMessage(text);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    let next = 0;
    const waiting = new Map();
    const worker = new Worker('/assets/${workerFile}', { type: 'classic', name: 'python' });
    worker.onmessage = (e) => {
      const m = e.data;
      if (m && m.type === 'result' && waiting.has(m.execId)) { mark('result ' + m.execId); waiting.get(m.execId)(m.result); waiting.delete(m.execId); }
    };
    worker.onerror = (e) => report({ error: 'worker failed: ' + (e.message || e) });
    const run = async () => {
      const execId = 'floor-' + (next++);
      await mark('posted ' + execId);
      const t = performance.now();
      const done = new Promise((resolve) => waiting.set(execId, (result) => resolve({ ms: performance.now() - t, result, execId })));
      worker.postMessage({ type: 'exec', execId, code: 'print(1)  # ' + execId });
      return done;
    };
    const first = await run();
    if (first.result.stdout !== '1') throw new Error('the first run printed ' + JSON.stringify(first.result));
    report({ phase: 'ready', first_ms: first.ms });
    for (let batch = 0; ; batch++) {
      let ask = null;
      while (!ask) {
        try {
          const r = await fetch('/go-' + batch + '.json', { cache: 'no-store' });
          if (r.ok) ask = await r.json();
        } catch {}
        if (!ask) await sleep(${POLL_MS});
      }
      if (ask.stop) { report({ phase: 'stopped' }); return; }
      report({ phase: 'batch-begin', batch });
      await sleep(${READING_PAUSE_MS});
      const warm = [];
      const ids = [];
      for (let i = 0; i < ask.runs; i++) {
        if (i > 0 && ask.gapMs > 0) await sleep(ask.gapMs);
        const r = await run();
        if (r.result.stdout !== '1') throw new Error('a warm run printed ' + JSON.stringify(r.result));
        warm.push(r.ms);
        ids.push(r.execId);
      }
      report({ phase: 'batch-end', batch, warm_ms: warm, ids });
    }
  } catch (e) {
    report({ error: String(e && e.message || e) });
  }
})();
</script></body></html>
`;
}

/**
 * Opens a bare page that keeps its worker: answers {first_ms, cpu_rendering, batch({runs, gapMs}),
 * close()}. batch answers {warm_ms, warm_us_ms, use}: the page's and the window process's times of
 * each run and what each thread used over the batch, read while the page waits READING_PAUSE_MS
 * before it and once its report is in.
 */
export async function openPythonBarePage({ binDir, dist, timeoutMs = 300000 }) {
  const workerFile = fs.readdirSync(path.join(dist, 'assets')).find((f) => /^pyodide-worker-.*\.js$/.test(f));
  if (!workerFile) throw new Error(`no Python worker in ${dist}/assets`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-python-floor-'));
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(dir, 'assets'));
  fs.mkdirSync(home);
  fs.copyFileSync(path.join(dist, 'assets', workerFile), path.join(dir, 'assets', workerFile));
  fs.writeFileSync(path.join(dir, 'index.html'), keptPage(workerFile));
  const env = { ...process.env, HOME: home, XDG_CACHE_HOME: path.join(home, '.cache'), VEXALO_BENCH_KEEP_OPEN: '1' };
  delete env.VEXALO_BENCH_T0_NS;
  const child = spawn(path.join(binDir, 'vexalo-bare-window'), [dir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  let rendering = '?';
  const at = {};
  // The one report awaited now, and what the page said when nothing awaited it.
  let awaiting = null;
  let failure = null;
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    stdout += d;
    let nl;
    while ((nl = stdout.indexOf('\n')) >= 0) {
      const line = stdout.slice(0, nl);
      stdout = stdout.slice(nl + 1);
      const r = /^cpu-rendering (\S+)/.exec(line);
      if (r) rendering = r[1];
      const mark = /^bench-mark (\d+) (posted|result) (floor-\d+)$/.exec(line);
      if (mark) (at[mark[3]] ??= {})[mark[2]] = Number(mark[1]);
      if (!line.startsWith('bench-report ')) continue;
      const v = JSON.parse(line.slice('bench-report '.length));
      if (v.error) failure = new Error(`the bare Python page: ${v.error}`);
      awaiting?.(v);
    }
  });
  const exited = new Promise((r) => child.once('exit', r));
  const report = (phase) => new Promise((resolve, reject) => {
    if (failure) { reject(failure); return; }
    const timer = setTimeout(() => { awaiting = null; reject(new Error(`the bare Python page gave no ${phase} report within ${timeoutMs} ms`)); }, timeoutMs);
    const finish = (f) => { clearTimeout(timer); awaiting = null; f(); };
    void exited.then(() => finish(() => reject(new Error(`the bare Python page ended (${phase}): ${stderr.slice(-500)}`))));
    awaiting = (v) => {
      if (v.error) finish(() => reject(new Error(`the bare Python page: ${v.error}`)));
      else if (v.phase === phase) finish(() => resolve(v));
    };
  });
  const end = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  let batch = 0;
  try {
    const ready = await report('ready');
    return {
      first_ms: ready.first_ms,
      cpu_rendering: rendering,
      async batch({ runs, gapMs = 0 }) {
        const n = batch++;
        const begun = report('batch-begin');
        fs.writeFileSync(path.join(dir, `go-${n}.json`), JSON.stringify({ runs, gapMs }));
        await begun;
        const before = threadUse(home);
        const done = await report('batch-end');
        const use = useBetween(before, threadUse(home));
        const warm_us_ms = done.ids.map((id) => {
          const t = at[id];
          if (!t || t.posted === undefined || t.result === undefined) throw new Error(`the bare Python page's run ${id} has no marks`);
          return (t.result - t.posted) / 1000;
        });
        return { warm_ms: done.warm_ms, warm_us_ms, use };
      },
      async close() {
        fs.writeFileSync(path.join(dir, `go-${batch}.json`), JSON.stringify({ stop: true }));
        await Promise.race([report('stopped').catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);
        await end();
      },
    };
  } catch (e) {
    await end();
    throw e;
  }
}

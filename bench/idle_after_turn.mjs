// Idle CPU of the window after an agent turn whose code tool ran for 2.5 s (a JavaScript busy loop
// through the real sandbox, against the loopback fake model of the end-to-end suite), with the
// message list left scrollable and at its bottom. The CPU all processes of the run's HOME used is
// read once a second for WINDOW_S seconds from the moment the list last scrolled.
// The floor is the bare window (vexalo-bare-window) with a page of the same shape whose list it
// makes 30 px taller than its view and scrolls to the bottom once (bench/lib/idle_scroll_floor),
// read the same way from its scroll (300 ms after it, as for the program). The two take turns, RUNS
// times each. After a scroll WebKit shows its overlay scrollbar and fades it out about two seconds
// later, painting and compositing every frame of the fade: without a GPU that fade is most of the
// window's CPU, in both. The last five seconds, after the fade, are the idle that stays.
// Prints one line "idle-after-turn {json}": per run the per-second series, the totals and the last
// five seconds' sums, the ratio of the medians of the totals, and the load average.
//   scripts/headless.sh node bench/idle_after_turn.mjs     (RUNS, WINDOW_S: environment variables)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key, until, launch, invoke, bindGeneral, openWithGuideDone, binDir } from '../tests/e2e/rig.js';
import { startFakeProvider, text, toolCall } from '../tests/e2e/fake_provider.js';
import { threadCpuMs, cpuBetween } from './lib/proc_threads.mjs';

const RUNS = Number(process.env.RUNS ?? 3);
const WINDOW_S = Number(process.env.WINDOW_S ?? 10);
const here = path.dirname(new URL(import.meta.url).pathname);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };

async function perSecond(home) {
  const series = [];
  let prev = threadCpuMs(home);
  for (let i = 0; i < WINDOW_S; i++) {
    await sleep(1000);
    // By thread, so that a thread that ended in between does not count against the others.
    const now = threadCpuMs(home);
    series.push(cpuBetween(prev, now).reduce((a, [, v]) => a + v, 0));
    prev = now;
  }
  return series;
}

async function program(provider) {
  const app = await launch();
  try {
    await bindGeneral(app.driver, provider.baseUrl);
    await openWithGuideDone(app.driver);
    await app.driver.executeScript(
      "window.__lastScroll = 0; document.addEventListener('scroll', () => { window.__lastScroll = performance.now(); }, true);");
    provider.reset();
    provider.script(toolCall('execute_code', { language: 'javascript', code: 'let t = Date.now(); while (Date.now() - t < 2500) {} 1' }), text('完成'));
    const area = await app.driver.wait(until.elementLocated(By.css('.composer textarea')), 15000);
    await app.driver.wait(until.elementIsEnabled(area), 60000);
    await area.sendKeys('跑', Key.ENTER);
    await provider.waitForRounds(2, 120000);
    // The turn is over when the answer is done and the card shows its result.
    await app.driver.wait(async () => app.driver.executeScript(
      "return !!document.querySelector('.tool-card.is-done') && [...document.querySelectorAll('.message.is-assistant')].at(-1)?.classList.contains('is-done')"), 30000);
    await app.driver.wait(async () => app.driver.executeScript('return window.__lastScroll > 0 && performance.now() - window.__lastScroll > 300'), 30000);
    const state = await app.driver.executeScript(
      "const l = document.querySelector('.message-list'); return { scrollable: l.scrollHeight > l.clientHeight, atBottom: l.scrollHeight - l.scrollTop - l.clientHeight <= 1, sinceScrollMs: performance.now() - window.__lastScroll, done: document.querySelectorAll('.tool-card.is-done').length }");
    if (!state.scrollable || !state.atBottom || state.done !== 1 || provider.rounds().length !== 2) throw new Error(`the turn did not leave a scrolled list with one finished card: ${JSON.stringify(state)}`);
    const series = await perSecond(app.home);
    return { series, sinceScrollMs: Math.round(state.sinceScrollMs), rounds: provider.rounds().length };
  } finally {
    await app.stop();
  }
}

async function bare() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-idle-bare-'));
  const child = spawn(path.join(binDir, 'vexalo-bare-window'), [path.join(here, 'lib/idle_scroll_floor')],
    { env: { ...process.env, HOME: home, VEXALO_BENCH_KEEP_OPEN: '1' }, stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  try {
    const report = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('the bare window did not scroll its list')), 30000);
      child.stdout.on('data', (d) => {
        out += d;
        const m = /^bench-report (.*)$/m.exec(out);
        if (m) { clearTimeout(timer); resolve(JSON.parse(m[1])); }
      });
    });
    if (!(report.scrolled > 0) || Math.abs(report.scrolled - report.max) > 1) throw new Error(`the bare list is not at its bottom: ${JSON.stringify(report)}`);
    await sleep(300);
    return { series: await perSecond(home) };
  } finally {
    // The group is ours only while its leader has not been reaped (the number may be reused after).
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await sleep(300);
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const provider = await startFakeProvider();
const out = { window_s: WINDOW_S, program: [], bare: [] };
try {
  for (let i = 0; i < RUNS; i++) {
    const order = i % 2 ? ['bare', 'program'] : ['program', 'bare'];
    for (const which of order) {
      if (which === 'bare') out.bare.push(await bare());
      else out.program.push(await program(provider));
    }
  }
} finally {
  await provider.close();
}
const sum = (r) => r.series.reduce((a, b) => a + b, 0);
const last = (r) => r.series.slice(-5).reduce((a, b) => a + b, 0);
out.program_ms = out.program.map(sum);
out.bare_ms = out.bare.map(sum);
out.program_last5_ms = out.program.map(last);
out.bare_last5_ms = out.bare.map(last);
out.ratio = median(out.program_ms) / median(out.bare_ms);
out.loadavg = fs.readFileSync('/proc/loadavg', 'utf8').trim();
console.log(`idle-after-turn ${JSON.stringify(out)}`);

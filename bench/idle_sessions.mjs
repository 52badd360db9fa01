// A heavy home idles like an empty one: the window with SESSIONS stored sessions (default 10,000, in
// the program's own formats, bench/idle_sessions_home.mjs) against the same window with none, PAIRS
// interleaved pairs (default 5; the order alternates).
// Each run starts the window on its own fresh home, waits for the sidebar to show its list and for
// SETTLE_S seconds more, then reads the CPU time every process of the program used (the window, its
// web and network processes: each process whose environment holds the run's HOME) over IDLE_S idle
// seconds (default 60), once two seconds in a row used less than 5 % of a core. Then the page goes to the settings and waits out the session list's
// 20-second lifetime, and the task tab's click is timed in the page: to the first frame that shows
// the tab's rows, and to the frame that counts every session.
// Prints one line "idle-sessions {json}" with every run's figures, the per-pair ratios (heavy over
// empty) with their median and range, and the load average before and after. CPU time is less
// sensitive to a loaded machine than wall time; the click times are wall times.
// SHOTS=DIR saves the window at 1200x800 in the first pair: the sidebar before the idle, the task
// tab after its click.
//   bench/idle_sessions.sh     (SESSIONS, PAIRS, IDLE_S, SETTLE_S, SHOTS: environment variables)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { inPage, launch, openWithGuideDone } from '../tests/e2e/rig.js';
import { cpuBetween, threadCpuMs } from './lib/proc_threads.mjs';
import { makeHome } from './idle_sessions_home.mjs';

const SESSIONS = Number(process.env.SESSIONS ?? 10000);
const PAIRS = Number(process.env.PAIRS ?? 5);
const IDLE_S = Number(process.env.IDLE_S ?? 60);
const SETTLE_S = Number(process.env.SETTLE_S ?? 5);
const LIST_LIFETIME_S = 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const round = (x, d = 3) => Math.round(x * 10 ** d) / 10 ** d;
const SHOTS = process.env.SHOTS;

// The task tab opened by its click: the first frame with rows, and the first counting all of them.
const CLICK_IN_PAGE = `
  const [expected] = args;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const total = () => document.querySelector('[data-testid="task-counts"] .stat-cell-value')?.textContent;
  const t0 = performance.now();
  document.querySelector('.settings-nav [data-tab-id="tasks"]').click();
  let drawn = null;
  for (;;) {
    const now = await frame();
    if (drawn === null && document.querySelector('.task-row')) drawn = now - t0;
    if (drawn !== null && total() === String(expected)) return { drawn, all: now - t0 };
    if (performance.now() - t0 > 120000) throw new Error('the task tab did not count ' + expected + ' sessions: ' + total());
  }
`;

async function shot(driver, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  fs.writeFileSync(path.join(SHOTS, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

async function run(sessions, shots) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-idle-sessions-'));
  makeHome(home, sessions);
  const app = await launch({ home });
  try {
    await openWithGuideDone(app.driver, '/');
    // The sidebar has its list: rows, or its empty note, and the default session's entry.
    await app.driver.wait(() => app.driver.executeScript(
      "const l = document.querySelector('.session-list'); return !!l && (document.querySelectorAll('.session-row').length > 0 || /暂无历史会话/.test(l.textContent)) && !/正在加载任务/.test(l.textContent)"),
    120000, 'the sidebar did not show its list');
    if (shots) {
      await app.driver.manage().window().setRect({ width: 1200, height: 800 });
      await sleep(500);
      await shot(app.driver, `sidebar-${sessions}`);
    }
    await sleep(SETTLE_S * 1000);
    // Settled: two seconds in a row below 5 % of one core, so that start-up work still running on
    // the heavy home (or the empty one) is not taken for idle.
    const settleStart = Date.now();
    for (let quiet = 0; quiet < 2 && Date.now() - settleStart < 60000;) {
      const a = threadCpuMs(home);
      await sleep(1000);
      const ms = cpuBetween(a, threadCpuMs(home)).reduce((x, [, v]) => x + v, 0);
      quiet = ms < 50 ? quiet + 1 : 0;
    }
    const settledAfterS = round((Date.now() - settleStart) / 1000 + SETTLE_S, 1);
    // By thread, so that a thread or process that ended in between does not count against the others.
    const before = threadCpuMs(home);
    await sleep(IDLE_S * 1000);
    const used = cpuBetween(before, threadCpuMs(home));
    const idleCpuMs = used.reduce((a, [, v]) => a + v, 0);
    const busiest = used.slice(0, 4).map(([k, v]) => `${k} ${v}`);

    // To the settings within the page, on another tab than the task tab, and past the list's lifetime.
    await app.driver.executeScript(
      "history.pushState({}, '', '/settings?tab=general'); window.dispatchEvent(new PopStateEvent('popstate'));");
    await app.driver.wait(() => app.driver.executeScript("return !!document.querySelector('.settings-nav [data-tab-id=\"tasks\"]')"),
      30000, 'the settings did not open');
    await sleep((LIST_LIFETIME_S + 2) * 1000);
    // Every stored session and the default one the window made.
    const click = await inPage(app.driver, CLICK_IN_PAGE, sessions + 1);
    if (click.error) throw new Error(click.error);
    if (shots) await shot(app.driver, `tasks-${sessions}`);
    return { settledAfterS, idleCpuMs, busiest, clickDrawnMs: round(click.value.drawn, 1), clickAllMs: round(click.value.all, 1) };
  } finally {
    await app.stop();
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 3 });
  }
}

const out = { sessions: SESSIONS, pairs: PAIRS, idle_s: IDLE_S, settle_s: SETTLE_S, loadavg_before: fs.readFileSync('/proc/loadavg', 'utf8').trim(), heavy: [], empty: [] };
for (let i = 0; i < PAIRS; i++) {
  const order = i % 2 ? ['empty', 'heavy'] : ['heavy', 'empty'];
  for (const which of order) out[which].push(await run(which === 'heavy' ? SESSIONS : 0, SHOTS && i === 0));
}
out.loadavg_after = fs.readFileSync('/proc/loadavg', 'utf8').trim();
const pairRatios = (key) => out.heavy.map((h, i) => h[key] / out.empty[i][key]);
for (const [name, key] of [['idle_cpu', 'idleCpuMs'], ['click_drawn', 'clickDrawnMs'], ['click_all', 'clickAllMs']]) {
  const r = pairRatios(key);
  out[`${name}_ratios`] = r.map((x) => round(x));
  out[`${name}_ratio_median`] = round(median(r));
  out[`${name}_ratio_range`] = [round(Math.min(...r)), round(Math.max(...r))];
}
console.log(`idle-sessions ${JSON.stringify(out)}`);

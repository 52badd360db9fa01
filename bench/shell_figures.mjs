// Figures of the shell, measured in the real window (the harness build of the program, which adds
// the bench_* rows): round trip of a trivial command, events per second received by the page, and
// resident memory of the program with its web processes.
import fs from 'node:fs';
import { launch, inPage, harness, x11, programWindows } from '../tests/e2e/rig.js';
import { descendants } from './proc_tree.mjs';

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
}

const app = await launch({ binary: harness });
try {
  // Round trip: batches of sequential calls (the page's clock is coarse), the median of the
  // per-call time over the batches.
  const rt = await inPage(app.driver, `
    const ipc = window.__VEXALO_IPC__;
    for (let i = 0; i < 200; i++) await ipc.invoke('bench_echo', { value: i });
    const batches = [];
    for (let b = 0; b < 100; b++) {
      const t = performance.now();
      for (let i = 0; i < 20; i++) await ipc.invoke('bench_echo', { value: i });
      batches.push((performance.now() - t) / 20);
    }
    return batches;`);
  if (rt.error) throw new Error(rt.error);
  console.log(`round trip of a trivial command: median ${median(rt.value).toFixed(3)} ms (per call, 100 batches of 20)`);

  // Events: all of a command's events arrive before its answer, so the time to the answer covers
  // their delivery.
  const ev = await inPage(app.driver, `
    const ipc = window.__VEXALO_IPC__;
    const runs = [];
    for (let r = 0; r < 5; r++) {
      let n = 0;
      const off = ipc.listen('bench-event', () => { n++; });
      const t = performance.now();
      await ipc.invoke('bench_emit', { count: 200000 });
      const ms = performance.now() - t;
      off();
      runs.push({ n, rate: n / (ms / 1000) });
    }
    return runs;`);
  if (ev.error) throw new Error(ev.error);
  if (ev.value.some((r) => r.n !== 200000)) throw new Error(`lost events: ${JSON.stringify(ev.value)}`);
  console.log(`events received by the page: median ${Math.round(median(ev.value.map((r) => r.rate)))} per second (5 runs of 200000)`);

  const { id } = programWindows()[0];
  const pid = Number(x11('xdotool', ['getwindowpid', id]).trim());
  await app.driver.navigate().refresh();
  await new Promise((r) => setTimeout(r, 2000));
  const procs = [pid, ...descendants(pid)];
  const parts = procs.map((p) => `${fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim()} ${Math.round(rssKiB(p) / 1024)} MiB`);
  const total = procs.reduce((s, p) => s + rssKiB(p), 0);
  console.log(`resident memory after start-up: ${Math.round(total / 1024)} MiB (${parts.join(', ')})`);
} finally {
  await app.stop();
}

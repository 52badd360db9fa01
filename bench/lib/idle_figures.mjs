// Resident memory and idle CPU of the program after start-up, beside the bare window (a GTK3 +
// WebKitGTK window with one small page) as their floor, under the display of scripts/headless.sh.
// Each start gets a fresh HOME; the program and the bare window take turns. After SETTLE_S seconds
// the resident memory of the start's own process (the program's back end and window; the bare
// window's process) is read, then the CPU all processes of that HOME used over WINDOW_S seconds
// (the web and network processes too). Prints one line "idle-figures {json}".
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { threadCpuMs } from './proc_threads.mjs';

const binDir = process.env.VEXALO_BIN_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/bin');
const STARTS = Number(process.env.IDLE_STARTS ?? 3);
const SETTLE_S = 6;
const WINDOW_S = 5;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) / 1024;
}

const total = (cpu) => Object.values(cpu).reduce((s, v) => s + v, 0);

async function measure(binary) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-idle-'));
  const env = { ...process.env, HOME: home };
  delete env.VEXALO_BENCH_T0_NS;
  delete env.VEXALO_BENCH_KEEP_OPEN;
  const child = spawn(binary, [], { env, stdio: 'ignore', detached: true });
  try {
    await sleep(SETTLE_S * 1000);
    if (child.exitCode !== null) throw new Error(`${binary} ended with ${child.exitCode}`);
    const rss = rssMiB(child.pid);
    const before = total(threadCpuMs(home));
    await sleep(WINDOW_S * 1000);
    const used = total(threadCpuMs(home)) - before;
    return { rss, cpuPct: (100 * used) / (WINDOW_S * 1000) };
  } finally {
    // The group is ours only while its leader has not been reaped (the number may be reused after).
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)));
    // The web processes end with their parent's socket; give them a moment before the home goes.
    await sleep(300);
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const out = { rss_mib: [], idle_cpu_pct: [], bare_rss_mib: [], bare_idle_cpu_pct: [], settle_s: SETTLE_S, window_s: WINDOW_S };
for (let i = 0; i < STARTS; i++) {
  const order = i % 2 ? ['bare', 'program'] : ['program', 'bare'];
  for (const which of order) {
    const r = await measure(path.join(binDir, which === 'bare' ? 'vexalo-bare-window' : 'vexalo'));
    if (which === 'bare') { out.bare_rss_mib.push(r.rss); out.bare_idle_cpu_pct.push(r.cpuPct); }
    else { out.rss_mib.push(r.rss); out.idle_cpu_pct.push(r.cpuPct); }
  }
}
console.log(`idle-figures ${JSON.stringify(out)}`);

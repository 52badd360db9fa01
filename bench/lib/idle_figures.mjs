// Resident memory and idle CPU of the program once its window has settled, beside the bare window
// (a GTK3 + WebKitGTK window with one small page) as their floor, under the display of
// scripts/headless.sh. Each start gets a fresh HOME; the program and the
// bare window take turns, the one going first changing from pair to pair, so each pair sees the
// same machine. A start counts as settled once its processes used less than SETTLE_QUIET_PCT of a
// core in each of two seconds in a row (after at least SETTLE_MIN_S, at most SETTLE_MAX_S); then the resident memory
// of every process of the start is summed (the start's own process and all its descendants: the
// web and network processes too, bench/proc_tree.mjs), and the CPU they used over WINDOW_S seconds
// is taken. Prints one line "idle-figures {json}" with every start's figures and the per-pair
// ratios.
//   IDLE_PAIRS      pairs measured (default 5)
//   IDLE_WINDOW_S   the idle window in seconds (default 10)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { descendants } from '../proc_tree.mjs';

const binDir = process.env.VEXALO_BIN_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/bin');
const PAIRS = Number(process.env.IDLE_PAIRS ?? 5);
const WINDOW_S = Number(process.env.IDLE_WINDOW_S ?? 10);
const SETTLE_MIN_S = 4;
const SETTLE_MAX_S = 60;
const SETTLE_QUIET_PCT = 3;
const TICK_MS = 10;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readOr(file, fallback) { try { return fs.readFileSync(file, 'utf8'); } catch { return fallback; } }

// The start's processes: the one started and everything below it, read afresh each time (the web
// processes come and go).
const tree = (pid) => { try { return [pid, ...descendants(pid)]; } catch { return [pid]; } };

export function treeRssMiB(pid) {
  const procs = tree(pid);
  let rss = 0;
  let pss = 0;
  for (const p of procs) {
    rss += Number(/VmRSS:\s+(\d+)/.exec(readOr(`/proc/${p}/status`, ''))?.[1] ?? 0) / 1024;
    pss += Number(/^Pss:\s+(\d+)/m.exec(readOr(`/proc/${p}/smaps_rollup`, ''))?.[1] ?? 0) / 1024;
  }
  return { rss, pss, processes: procs.length, names: procs.map((p) => readOr(`/proc/${p}/comm`, '?').trim()) };
}

// CPU milliseconds the start's processes used so far (those that ended are no longer counted, so a
// reading is only compared with one taken while the same processes ran).
export function treeCpuMs(pid) {
  let ticks = 0;
  for (const p of tree(pid)) {
    const stat = readOr(`/proc/${p}/stat`, '');
    if (!stat) continue;
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    ticks += Number(f[11]) + Number(f[12]);
  }
  return ticks * TICK_MS;
}

// Waits until the start is settled; answers the seconds since its start.
export async function settle(pid, started) {
  await sleep(SETTLE_MIN_S * 1000);
  for (let quiet = 0; ;) {
    const a = treeCpuMs(pid);
    await sleep(1000);
    const pct = (100 * (treeCpuMs(pid) - a)) / 1000;
    quiet = pct < SETTLE_QUIET_PCT ? quiet + 1 : 0;
    const since = (Date.now() - started) / 1000;
    if (quiet >= 2 || since > SETTLE_MAX_S) return since;
  }
}

// One start of `binary` in a fresh HOME, or in `home` when given (kept after: the heavy rows start
// the program in the same home again, as a user does); answers its figures once settled.
export async function measure(binary, { home: given = null, windowS = WINDOW_S } = {}) {
  const home = given ?? fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-idle-'));
  const env = { ...process.env, HOME: home };
  delete env.VEXALO_BENCH_T0_NS;
  delete env.VEXALO_BENCH_KEEP_OPEN;
  const started = Date.now();
  const child = spawn(binary, [], { env, stdio: 'ignore', detached: true });
  try {
    const settled = await settle(child.pid, started);
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`${binary} ended with ${child.exitCode ?? child.signalCode}`);
    const mem = treeRssMiB(child.pid);
    const before = treeCpuMs(child.pid);
    await sleep(windowS * 1000);
    const used = treeCpuMs(child.pid) - before;
    if (child.exitCode !== null) throw new Error(`${binary} ended with ${child.exitCode} while idle`);
    return { ...mem, cpuPct: (100 * used) / (windowS * 1000), settled };
  } finally {
    // The group is ours only while its leader has not been reaped (the number may be reused after).
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)));
    // The web processes end with their parent's socket; give them a moment before the home goes.
    await sleep(300);
    if (!given) fs.rmSync(home, { recursive: true, force: true });
  }
}

// Runs `pairs` interleaved pairs of the program and the bare window; answers every start's figures.
export async function idlePairs({ pairs = PAIRS } = {}) {
  const out = { program: [], bare: [], window_s: WINDOW_S, quiet_pct: SETTLE_QUIET_PCT };
  for (let i = 0; i < pairs; i++) {
    const order = i % 2 ? ['bare', 'program'] : ['program', 'bare'];
    for (const which of order) {
      const r = which === 'bare'
        ? await measure(path.join(binDir, 'vexalo-bare-window'))
        : await measure(path.join(binDir, 'vexalo'));
      out[which].push(r);
    }
  }
  return out;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  console.log(`idle-figures ${JSON.stringify(await idlePairs())}`);
}

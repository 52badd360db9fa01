// CPU time of a program's threads, read from /proc: every process whose environment holds the
// given HOME (the figure scripts give each program a fresh one, so the program, its web process and
// its network process are found and nothing else). Threads are named "process/thread" by their
// kernel names (cut to 15 characters), e.g. "WebKitWebProces/WebKitWebProces" for the page's main
// thread and "WebKitWebProces/WebCore: Worker" for a worker.
import fs from 'node:fs';

const TICK_MS = 10;

export function threadCpuMs(home) {
  const out = {};
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let env;
    try { env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8'); } catch { continue; }
    if (!env.split('\0').includes(`HOME=${home}`)) continue;
    let comm;
    try { comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { continue; }
    let tids = [];
    try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tids) {
      let stat;
      try { stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8'); } catch { continue; }
      // The name is in parentheses and may hold spaces; utime and stime are fields 14 and 15.
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const key = `${comm}/${name}`;
      out[key] = (out[key] ?? 0) + (Number(fields[11]) + Number(fields[12])) * TICK_MS;
    }
  }
  return out;
}

// What each thread used between two readings, largest first; threads that used nothing are left out.
export function cpuBetween(before, after) {
  const used = Object.entries(after).map(([k, v]) => [k, v - (before[k] ?? 0)]).filter(([, v]) => v > 0);
  return used.sort((a, b) => b[1] - a[1]);
}

// What each thread of a program used, read from /proc: its CPU time (utime + stime, 10 ms ticks;
// and cpuUs, the scheduler's own count in nanoseconds from schedstat, cut to microseconds, fine
// enough for a figure per run), its voluntary context switches (each one a wait: for a message, a
// timer, a lock) and its minor page faults (fresh memory touched: a count of work that a loaded
// machine does not inflate, where the page's painting allocates new buffers). The
// program's processes are those whose environment holds the given HOME, so a figure script that
// gives each program (or bare window) a fresh one finds its UI, web and network processes and
// nothing else. Threads are keyed "process/thread" by their kernel names (cut to 15 characters):
// "WebKitWebProces/WebKitWebProces" is the page's main thread.
import fs from 'node:fs';

const TICK_MS = 10;

export const PAGE_MAIN_THREAD = 'WebKitWebProces/WebKitWebProces';

/** {key: {cpuMs, switches}} summed over the threads of each key. */
export function threadUse(home) {
  const out = {};
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let env;
    try { env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8'); } catch { continue; }
    if (!env.split('\0').includes(`HOME=${home}`)) continue;
    let comm;
    let tids;
    try {
      comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch { continue; }
    for (const tid of tids) {
      let stat;
      let status;
      let sched = '';
      try {
        stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      } catch { continue; }
      try { sched = fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8'); } catch { /* a kernel without it: ticks only */ }
      // The name is in parentheses and may hold spaces; utime and stime are fields 14 and 15.
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const key = `${comm}/${name}`;
      const use = (out[key] ??= { cpuMs: 0, cpuUs: 0, switches: 0, minorFaults: 0 });
      use.cpuMs += (Number(fields[11]) + Number(fields[12])) * TICK_MS;
      use.minorFaults += Number(fields[7]);
      use.cpuUs += Math.floor(Number(sched.split(' ')[0] || 0) / 1000);
      use.switches += Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
    }
  }
  return out;
}

/** What each thread used between two readings (threads that ended meanwhile are left out). */
export function useBetween(before, after) {
  const out = {};
  for (const [k, v] of Object.entries(after)) {
    const b = before[k] ?? { cpuMs: 0, cpuUs: 0, switches: 0, minorFaults: 0 };
    out[k] = {
      cpuMs: v.cpuMs - b.cpuMs, cpuUs: (v.cpuUs ?? 0) - (b.cpuUs ?? 0), switches: v.switches - b.switches,
      minorFaults: (v.minorFaults ?? 0) - (b.minorFaults ?? 0),
    };
  }
  return out;
}

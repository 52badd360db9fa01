// CPU time of a program's threads, read from /proc through bench/lib/thread_use.mjs: every process
// whose environment holds the given HOME, threads keyed "process/thread" by their kernel names.
import { threadUse } from './thread_use.mjs';

/** {key: CPU ms} of each thread key. */
export function threadCpuMs(home) {
  return Object.fromEntries(Object.entries(threadUse(home)).map(([k, v]) => [k, v.cpuMs]));
}

// What each thread used between two readings, largest first; threads that used nothing are left out.
export function cpuBetween(before, after) {
  const used = Object.entries(after).map(([k, v]) => [k, v - (before[k] ?? 0)]).filter(([, v]) => v > 0);
  return used.sort((a, b) => b[1] - a[1]);
}

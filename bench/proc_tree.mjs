// The process tree of the figure scripts: every descendant of a process, read from /proc.
import fs from 'node:fs';

export function descendants(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const kids = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
    for (const k of kids) out.push(Number(k), ...descendants(Number(k)));
  }
  return out;
}

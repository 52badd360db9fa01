// The heavy home of the figure table, built once by build/bench/heavy_home (bench/heavy_home.cpp)
// and kept between runs in a folder named by the hash of the generator's source and its scale:
// a changed generator builds a new home, an unchanged one is reused. The kept home is never run in;
// each run of the heavy rows works in a copy of it (workingCopy), since starting the program and
// taking turns write to a home.
//   HEAVY_HOME_CACHE   where the built homes are kept (default ~/.cache/vexalo-bench)
//   HEAVY_HOME_SCALE   divides every count of the home (default 1), for a quick look
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');

export function heavyHome({ scale = Number(process.env.HEAVY_HOME_SCALE ?? 1) } = {}) {
  const source = fs.readFileSync(path.join(root, 'bench/heavy_home.cpp'));
  const key = crypto.createHash('sha256').update(source).update(`scale ${scale}`).digest('hex').slice(0, 16);
  const cache = process.env.HEAVY_HOME_CACHE ?? path.join(os.homedir(), '.cache', 'vexalo-bench');
  const dir = path.join(cache, `heavy-home-${key}`);
  const doneFile = path.join(dir, 'heavy-home.json');
  if (fs.existsSync(doneFile)) return { dir: path.join(dir, 'home'), seen: JSON.parse(fs.readFileSync(doneFile, 'utf8')), built: false };
  const exe = path.join(root, 'build/bench/heavy_home');
  if (!fs.existsSync(exe)) throw new Error(`build first: ${exe} is missing`);
  fs.mkdirSync(cache, { recursive: true });
  // Built beside its place and moved there whole, so a broken build never passes for a home.
  const building = fs.mkdtempSync(path.join(cache, `building-${key}-`));
  const home = path.join(building, 'home');
  fs.mkdirSync(home);
  const t = Date.now();
  const out = spawnSync(exe, [String(scale)], { env: { ...process.env, HOME: home }, encoding: 'utf8', timeout: 3 * 3600 * 1000 });
  const line = (out.stdout ?? '').split('\n').find((l) => l.startsWith('heavy-home '));
  if (out.status !== 0 || !line) {
    fs.rmSync(building, { recursive: true, force: true });
    throw new Error(`heavy_home failed (status ${out.status}): ${(out.stderr ?? '').slice(-800)}`);
  }
  const seen = { ...JSON.parse(line.slice('heavy-home '.length)), build_s: Math.round((Date.now() - t) / 1000), steps: out.stderr.trim() };
  fs.writeFileSync(path.join(building, 'heavy-home.json'), JSON.stringify(seen));
  fs.rmSync(dir, { recursive: true, force: true });
  fs.renameSync(building, dir);
  return { dir: path.join(dir, 'home'), seen, built: true };
}

// A copy of `home` to run in, in a new temporary folder (the caller removes it).
export function workingCopy(home, prefix = 'vexalo-heavy-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const out = spawnSync('cp', ['-a', '--reflink=auto', `${home}/.`, dir], { encoding: 'utf8' });
  if (out.status !== 0) throw new Error(`copying ${home}: ${out.stderr}`);
  return dir;
}

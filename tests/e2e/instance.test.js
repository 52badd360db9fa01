// One window per home: a second start of the program on the same HOME brings the first window to
// the front and ends, without a second window, a second set of loops or a session bus.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, program, programWindows } from './rig.js';

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.stop(); });

function startAgain(env) {
  return new Promise((resolve) => {
    const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, 20000);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve({ code, signal, stderr }); });
  });
}

function logText(home) {
  const dir = path.join(home, '.vexalo', 'work', 'logs');
  if (!fs.existsSync(dir)) return '';
  return fs.readdirSync(dir).map((f) => {
    try { return fs.readFileSync(path.join(dir, f), 'utf8'); } catch { return ''; }
  }).join('\n');
}

test('a second start on the same home raises the first window and ends', async () => {
  const env = { ...process.env, HOME: app.home, DBUS_SESSION_BUS_ADDRESS: 'disabled:' };
  const second = await startAgain(env);
  assert.equal(second.signal, null, `the second start was still running: ${second.stderr}`);
  assert.equal(second.code, 0, second.stderr);
  assert.match(second.stderr, /已在运行，已切换到已打开的窗口/);
  assert.equal(programWindows().length, 1);
  // The first window took the request (its log says so) and still answers.
  const deadline = Date.now() + 5000;
  while (!logText(app.home).includes('已切换到打开的窗口') && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(logText(app.home), /已切换到打开的窗口/);
  assert.equal(await app.driver.executeScript('return document.readyState'), 'complete');
});

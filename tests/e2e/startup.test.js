// Start-up failure paths of the real program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { program, programWindows, freshHome } from './rig.js';

test('a failed context build prints one line, exits 101 and opens no window', () => {
  const r = spawnSync(program, [], { env: { ...process.env, HOME: freshHome(), VEXALO_TEST_FAIL_CONTEXT: '1' },
    encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 101);
  const lines = r.stderr.split('\n').filter((l) => l !== '');
  assert.equal(lines.length, 1, r.stderr);
  assert.match(lines[0], /应用上下文/);
  assert.deepEqual(programWindows(), []);
});

test('without a display the program says so and exits 101', () => {
  const env = { ...process.env, HOME: freshHome() };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(program, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 101);
  const lines = r.stderr.split('\n').filter((l) => l !== '');
  assert.equal(lines.length, 1, r.stderr);
  assert.match(lines[0], /显示器/);
});

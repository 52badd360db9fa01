// Start-up failure paths of the real program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { program, programWindows, freshHome } from './rig.js';

test('a failed context build prints one line, exits 101 and opens no window', () => {
  const r = spawnSync(program, [], { env: { ...process.env, HOME: freshHome(), VEXALO_TEST_FAIL_CONTEXT: '1' },
    encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 101, `ended by ${r.signal}, standard error: ${r.stderr}`);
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
  assert.equal(r.status, 101, `ended by ${r.signal}, standard error: ${r.stderr}`);
  const lines = r.stderr.split('\n').filter((l) => l !== '');
  assert.equal(lines.length, 1, r.stderr);
  assert.match(lines[0], /显示器/);
});

// The start-up order as the real program records it: with VEXALO_LOG=debug every step writes one
// "启动步骤" record, the steps before logging included once logging is up.
const startupSteps = [
  [1, 'ensure_vexalo_runtime_files'], [2, 'ensure_stat_store'], [3, 'migrate_from_persona_if_needed'],
  [4, 'migrate_global_soul_memory_to_character'], [5, 'init_logging'], [6, 'start_record'],
  [7, 'cleanup_old_logs'], [8, 'configure_builder'], [9, 'build_context'], [10, 'run_event_loop'],
  [11, 'setup_step'], [11, 'init_scheduled_task_runner'], [11, 'init_heartbeat_runner'],
  [11, 'run_pending_maintenance_compensation'],
];

function logRecords(home) {
  const dir = path.join(home, '.vexalo', 'work', 'logs');
  let names = [];
  try { names = fs.readdirSync(dir).filter((n) => n.endsWith('.log')); } catch { return []; }
  return names.flatMap((n) => fs.readFileSync(path.join(dir, n), 'utf8').split('\n').filter(Boolean))
    .map((l) => JSON.parse(l));
}

// Starts the window with `home`, waits until the setup step has recorded its last sub-step (and a
// moment for anything that would follow twice), stops it, and returns the log's records.
async function startAndReadLog(home, alsoWaitFor = () => true) {
  const child = spawn(program, [], { env: { ...process.env, HOME: home, VEXALO_LOG: 'debug' },
    stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.on('exit', r));
  try {
    const end = Date.now() + 20000;
    for (;;) {
      const records = logRecords(home);
      if (records.some((r) => r.fields.name === 'run_pending_maintenance_compensation') && alsoWaitFor(records)) break;
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(`the program ended: ${child.exitCode ?? child.signalCode}\n${stderr}`);
      if (Date.now() > end) throw new Error(`the setup step was not recorded\n${stderr}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    // The window lives on; a second start would have recorded its steps by now as well.
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(programWindows().length, 1);
  } finally {
    child.kill('SIGKILL');
    await exited;
  }
  return { records: logRecords(home), stderr };
}

function assertStartupOrder(records, stderr) {
  const steps = records.filter((r) => r.fields.message === '启动步骤').map((r) => [r.fields.step, r.fields.name]);
  assert.deepEqual(steps, startupSteps);
  // The two start records come first among what the default filter keeps, as always.
  const infos = records.filter((r) => r.level !== 'DEBUG' && r.level !== 'TRACE').map((r) => r.fields.message);
  assert.deepEqual(infos.slice(0, 2), ['日志系统已初始化', '维萨洛工作台启动']);
  assert.equal(records.filter((r) => r.fields.message === '维萨洛工作台启动').length, 1);
  assert.equal(stderr.trim(), '', 'nothing goes to standard error when the log file opens');
}

test('a fresh home starts in the fixed order, the setup step once', async () => {
  const home = freshHome();
  const { records, stderr } = await startAndReadLog(home);
  assertStartupOrder(records, stderr);
  assert.ok(fs.existsSync(path.join(home, '.vexalo', 'settings', 'characters.toml')));
  assert.ok(fs.existsSync(path.join(home, '.vexalo', 'characters', 'vexalo', 'soul.md')));
});

test('a home of the older layout is migrated on the way, in the same order', async () => {
  // Before characters: the persona lived in config.toml, soul and memory in the working folder.
  const home = freshHome();
  const root = path.join(home, '.vexalo');
  fs.mkdirSync(path.join(root, 'work', 'memory'), { recursive: true });
  fs.writeFileSync(path.join(root, 'config.toml'),
    '[agent]\npersona_preset = "emotional_companion"\npersona_prompt = "旧版的个性设定"\n');
  fs.writeFileSync(path.join(root, 'work', 'soul.md'), '# 旧版灵魂\n保持耐心。\n');
  fs.writeFileSync(path.join(root, 'work', 'memory', 'memory.md'), '- 用户喜欢简短的回答\n');
  // The previous run ended with one exchange's memory maintenance still pending.
  const session = path.join(root, 'work', 'sessions', 'sess-old-1');
  fs.mkdirSync(session, { recursive: true });
  fs.writeFileSync(path.join(session, '.pending_maintenance'), JSON.stringify({ session_id: 'sess-old-1', mode: 'chat',
    user_content: '以后回答简短些', assistant_reply: '好的' }));

  const { records, stderr } = await startAndReadLog(home,
    (seen) => seen.some((r) => r.fields.message === '发现未完成的记忆维护任务，开始补偿执行'));
  assertStartupOrder(records, stderr);
  // The replay, handed to the pool by the setup step after both loops started, finds its one
  // pending exchange, once.
  const marks = records.map((r) => (r.fields.message === '启动步骤' ? r.fields.name : r.fields.message));
  const replay = marks.indexOf('发现未完成的记忆维护任务，开始补偿执行');
  assert.equal(marks.filter((m) => m === '发现未完成的记忆维护任务，开始补偿执行').length, 1, JSON.stringify(marks));
  assert.ok(replay > marks.indexOf('init_heartbeat_runner'), JSON.stringify(marks));
  assert.equal(records[replay].fields.count, 1);
  const characters = fs.readFileSync(path.join(root, 'settings', 'characters.toml'), 'utf8');
  assert.match(characters, /emotional_companion/);
  assert.match(characters, /旧版的个性设定/);
  const dir = path.join(root, 'characters', 'vexalo');
  assert.equal(fs.readFileSync(path.join(dir, 'soul.md'), 'utf8'), '# 旧版灵魂\n保持耐心。\n');
  assert.equal(fs.readFileSync(path.join(dir, 'memory', 'index.md'), 'utf8'), '- 用户喜欢简短的回答\n');
});

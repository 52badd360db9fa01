// The page's command layer: calls reach the back end and come back in order; only the program's
// own top frame may call; built-in shell commands are checked against the grant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, inPage, harness, freshHome } from './rig.js';

let app;
let fakeBin;
let standInFile;
before(async () => {
  // xdg-open is replaced by a recorder, so a refused navigation can be seen to go to the browser.
  const home = freshHome();
  fakeBin = path.join(home, 'bin');
  fs.mkdirSync(fakeBin);
  fs.writeFileSync(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${home}/opened.txt"\n`, { mode: 0o755 });
  // The headless clipboard stand-in would copy every write into this file; the window's own
  // clipboard must be the one in use.
  standInFile = path.join(home, 'clipboard.txt');
  app = await launch({
    binary: harness, home,
    env: { PATH: `${fakeBin}:${process.env.PATH}`, VEXALO_TEST_PROGRAM_DIR: fakeBin, VEXALO_CLIPBOARD_FILE: standInFile },
  });
});
after(async () => { await app?.stop(); });

const ipc = (body, ...args) => inPage(app.driver, `const ipc = window.__VEXALO_IPC__; ${body}`, ...args);

test('a command reaches the back end and answers the envelope', async () => {
  const r = await ipc(`return await ipc.invoke('bench_echo', { value: { a: [1, '二'] } });`);
  assert.deepEqual(r, { value: { ok: true, data: { a: [1, '二'] }, error: null } });
});

test('rejections carry the back end text', async () => {
  const cases = [
    ['no_such_command', {}, '未找到命令: no_such_command'],
    ['bench_emit', {}, null],  // an unreadable argument is a rejection too
  ];
  for (const [cmd, args, text] of cases) {
    const r = await ipc(`return await ipc.invoke(arguments[0], arguments[1]);`, cmd, args);
    assert.ok(r.error !== undefined, `${cmd} resolved: ${JSON.stringify(r)}`);
    if (text) assert.equal(r.error, text);
  }
});

test('events and channel messages of a command arrive in order and before its answer', async () => {
  const r = await ipc(`
    const seen = [];
    const off = ipc.listen('bench-event', (p) => seen.push('e' + p.i));
    const ch = ipc.channel((m) => seen.push('c' + m.i));
    const a = await ipc.invoke('bench_emit', { count: 500 });
    seen.push('answer-emit');
    const b = await ipc.invoke('bench_stream', { count: 300, onEvent: ch });
    seen.push('answer-stream');
    off();
    await ipc.invoke('bench_emit', { count: 3 });
    return { seen, a, b };`);
  assert.equal(r.error, undefined, r.error);
  const expected = [
    ...Array.from({ length: 500 }, (_, i) => 'e' + i), 'answer-emit',
    ...Array.from({ length: 300 }, (_, i) => 'c' + i), 'answer-stream',
  ];
  assert.deepEqual(r.value.seen, expected);
  assert.deepEqual(r.value.a, { ok: true, data: 500, error: null });
});

test('events a back-end thread emits while the page is idle reach it at once and in order', async () => {
  // Nothing of the page's runs meanwhile (no call, no timer): an event waiting for the page's next
  // message, a late main-loop turn or a batch timer shows as a lag of its own. The events come far
  // enough apart that each goes out alone, so that no lag is hidden in a batch with an earlier one.
  const count = 8;
  const r = await ipc(`
    const count = arguments[0];
    const got = [];
    let done;
    const all = new Promise((resolve) => { done = resolve; });
    const off = ipc.listen('bench-later', (p) => {
      got.push({ i: p.i, lagMs: performance.timeOrigin + performance.now() - p.at_us / 1000 });
      if (got.length === count) done();
    });
    const answer = await ipc.invoke('bench_emit_later', { count, delayMs: 120 });
    await all;
    off();
    return { answer, got };`, count);
  assert.equal(r.error, undefined, r.error);
  assert.deepEqual(r.value.answer, { ok: true, data: count, error: null });
  assert.deepEqual(r.value.got.map((g) => g.i), Array.from({ length: count }, (_, i) => i));
  const lags = r.value.got.map((g) => g.lagMs).sort((a, b) => a - b);
  const median = lags[Math.floor(lags.length / 2)];
  // Generous for a loaded machine; a flush deferred by a timer or to the next message is far above.
  assert.ok(median < 100, `median lag ${median.toFixed(1)} ms: ${lags.map((l) => l.toFixed(1)).join(' ')}`);
});

test('built-in shell commands are checked against the grant', async () => {
  const refused = ['plugin:dialog|message', 'plugin:dialog|confirm', 'plugin:dialog|save', 'plugin:window|set_title',
    'plugin:window|close', 'plugin:webview|create_webview_window'];
  for (const cmd of refused) {
    const r = await ipc(`return await ipc.invoke(arguments[0], { message: 'x' });`, cmd);
    assert.deepEqual(r, { error: `Command ${cmd} not allowed by ACL` });
  }
  assert.deepEqual(await ipc(`return await ipc.invoke('plugin:app|version');`), { value: '0.1.4' });
  assert.deepEqual(await ipc(`return await ipc.invoke('plugin:window|title');`), { value: '维萨洛工作台' });
});

test('a frame of another origin cannot call, and has no bridge', async () => {
  await app.driver.executeScript(`
    const f = document.createElement('iframe');
    f.id = 'foreign'; f.setAttribute('sandbox', 'allow-scripts'); f.srcdoc = '<p>foreign</p>';
    document.body.appendChild(f);`);
  const frame = await app.driver.wait(async () => {
    const el = await app.driver.executeScript("return document.getElementById('foreign')");
    return el;
  }, 5000);
  await app.driver.switchTo().frame(frame);
  try {
    const r = await inPage(app.driver, `
      const bridge = typeof window.__VEXALO_IPC__;
      const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vexalo;
      if (!port) return { bridge, port: false };
      try {
        await port.postMessage(JSON.stringify({ t: 'guess', k: 'invoke', id: 1, cmd: 'bench_echo', args: { value: 1 } }));
        return { bridge, accepted: true };
      } catch (e) { return { bridge, refused: e.message }; }`);
    assert.equal(r.value.bridge, 'undefined');
    assert.ok(r.value.port === false || /调用被拒绝/.test(r.value.refused), JSON.stringify(r));
  } finally {
    await app.driver.switchTo().defaultContent();
  }
});

test('navigation away from the program is refused; a clicked link goes to the system browser', async () => {
  await app.driver.executeScript(`
    const a = document.createElement('a');
    a.href = 'https://example.invalid/page'; a.id = 'outside'; a.textContent = 'outside';
    document.body.appendChild(a);`);
  await app.driver.executeScript("document.getElementById('outside').click()");
  await app.driver.executeScript("location.href = 'http://127.0.0.1:9/'");
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(await app.driver.executeScript('return location.origin'), 'app://localhost');
  const opened = fs.readFileSync(path.join(app.home, 'opened.txt'), 'utf8').trim().split('\n');
  assert.deepEqual(opened, ['https://example.invalid/page']);
});

test('the clipboard command writes the desktop clipboard, not the headless stand-in', async () => {
  const text = '剪贴板\n第二行 ✓';
  const r = await ipc(`
    const w = await ipc.invoke('write_clipboard_text_cmd', { text: arguments[0] });
    const back = await ipc.invoke('bench_read_clipboard', {});
    return { w, back };`, text);
  assert.equal(r.error, undefined, r.error);
  assert.deepEqual(r.value.w, { ok: true, data: null, error: null });
  assert.deepEqual(r.value.back, { ok: true, data: text, error: null });
  assert.equal(fs.existsSync(standInFile), false);
});

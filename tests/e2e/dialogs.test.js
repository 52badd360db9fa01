// Native dialogs: confirmations and alerts really wait for the answer; the open dialog answers with
// paths. Scripted answers stand in for the user, except in the xdotool smoke test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, inPage, x11 } from './rig.js';

test('confirm and alert wait for the user, and the answer decides', async () => {
  const answers = [{ answer: false, delay_ms: 400 }, { answer: true, delay_ms: 300 }, { answer: null, delay_ms: 300 },
    '/tmp/picked.txt', ['/a', '/b'], null];
  const app = await launch({ env: { VEXALO_TEST_DIALOG_ANSWERS: JSON.stringify(answers) } });
  try {
    const r = await inPage(app.driver, `
      const ipc = window.__VEXALO_IPC__;
      let deleted = false;
      const t0 = performance.now();
      const p = ipc.confirm('删除这个会话？');
      const isPromise = p instanceof Promise;
      if (await p) deleted = true;
      const t1 = performance.now();
      const yes = await ipc.confirm('再次确认？');
      const t2 = performance.now();
      const alerted = await ipc.alert('已完成');
      const t3 = performance.now();
      return { isPromise, deleted, no: t1 - t0, yes, yesWait: t2 - t1, alerted: alerted === undefined, alertWait: t3 - t2,
        one: await ipc.invoke('plugin:dialog|open', {}),
        many: await ipc.invoke('plugin:dialog|open', { multiple: true }),
        none: await ipc.invoke('plugin:dialog|open', { directory: true }) };`);
    assert.equal(r.error, undefined, r.error);
    const v = r.value;
    assert.equal(v.isPromise, true);
    assert.equal(v.deleted, false);
    assert.ok(v.no >= 390, `confirm answered after ${v.no} ms`);
    assert.equal(v.yes, true);
    assert.ok(v.yesWait >= 290 && v.alertWait >= 290, JSON.stringify(v));
    assert.equal(v.alerted, true);
    assert.equal(v.one, '/tmp/picked.txt');
    assert.deepEqual(v.many, ['/a', '/b']);
    assert.equal(v.none, null);
  } finally {
    await app.stop();
  }
});

// Waits for a visible window whose name matches, and returns its id.
async function waitWindow(name, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const ids = x11('xdotool', ['search', '--onlyvisible', '--name', name]).trim().split('\n').filter(Boolean);
      if (ids.length) return ids[ids.length - 1];
    } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`no window ${name}`);
}

test('smoke: a real open dialog and a real confirmation box, driven with xdotool', async () => {
  const app = await launch();
  try {
    const file = path.join(app.home, 'picked-by-hand.txt');
    fs.writeFileSync(file, 'x');
    await app.driver.executeScript(`
      window.__picked = 'pending';
      window.__VEXALO_IPC__.invoke('plugin:dialog|open', { title: '挑一个文件' }).then((v) => { window.__picked = v; });`);
    const dialog = await waitWindow('^挑一个文件$');
    // On a busy machine the chooser's location entry may not be up yet when the keys arrive, and
    // the typed path is lost; the whole gesture is repeated until the page has its answer.
    for (let attempt = 0; attempt < 5; attempt += 1) {
      x11('xdotool', ['windowfocus', '--sync', dialog]);
      x11('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
      await new Promise((r) => setTimeout(r, 300 + attempt * 300));
      x11('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
      x11('xdotool', ['type', '--delay', '5', file]);
      await new Promise((r) => setTimeout(r, 200 + attempt * 300));
      x11('xdotool', ['key', 'Return']);
      const done = await app.driver.wait(
        () => app.driver.executeScript("return window.__picked !== 'pending'"), 4000).catch(() => false);
      if (done) break;
    }
    assert.equal(await app.driver.executeScript('return window.__picked'), file);

    await app.driver.executeScript(`
      window.__answer = 'pending';
      window.__VEXALO_IPC__.confirm('真的要删除吗？').then((v) => { window.__answer = v; });`);
    const box = await waitWindow('^维萨洛工作台$');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await app.driver.executeScript('return window.__answer'), 'pending');
    x11('xdotool', ['windowfocus', '--sync', box]);
    x11('xdotool', ['key', 'Escape']);
    await app.driver.wait(() => app.driver.executeScript("return window.__answer !== 'pending'"), 10000);
    assert.equal(await app.driver.executeScript('return window.__answer'), false);
  } finally {
    await app.stop();
  }
});

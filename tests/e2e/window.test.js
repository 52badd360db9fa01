// The window, the page it shows and how the application scheme serves it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, inPage, programWindows, x11, title } from './rig.js';

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.stop(); });

test('one window, titled, 1200x800 inside, centred, at least 900x600 and no maximum', () => {
  const windows = programWindows();
  assert.equal(windows.length, 1, JSON.stringify(windows));
  const [w] = windows;
  assert.equal(x11('xprop', ['-id', w.id, '_NET_WM_NAME']).includes(`"${title}"`), true);
  // The old property too, which needs a locale that can hold the title.
  assert.equal(x11('xprop', ['-id', w.id, 'WM_NAME']).includes(`"${title}"`), true);
  assert.deepEqual([w.width, w.height], [1200, 800]);
  const root = x11('xwininfo', ['-root']);
  const screenW = Number(/Width:\s+(\d+)/.exec(root)[1]);
  const screenH = Number(/Height:\s+(\d+)/.exec(root)[1]);
  assert.ok(Math.abs(w.x - (screenW - 1200) / 2) <= 1, `x ${w.x} on ${screenW}`);
  assert.ok(Math.abs(w.y - (screenH - 800) / 2) <= 1, `y ${w.y} on ${screenH}`);
  const hints = x11('xprop', ['-id', w.id, 'WM_NORMAL_HINTS']);
  assert.match(hints, /program specified minimum size: 900 by 600/);
  assert.doesNotMatch(hints, /maximum size/);
});

test('the page document is served from the program with its title', async () => {
  assert.equal(await app.driver.getTitle(), '维萨洛工作台｜本地优先的桌面 AI 工作台');
  assert.equal(await app.driver.executeScript('return location.origin'), 'app://localhost');
});

test('the served policy is in force: an inline script does not run', async () => {
  const ran = await app.driver.executeScript(`
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    return window.__inlineRan === true;`);
  assert.equal(ran, false);
});

test('paths map to files with their types', async () => {
  const r = await inPage(app.driver, `
    const entry = document.querySelector('script[type=module][src]').getAttribute('src');
    const get = async (p) => { const res = await fetch(p); return { status: res.status, type: res.headers.get('content-type'),
      csp: res.headers.get('content-security-policy'), text: (await res.text()).slice(0, 200) }; };
    return { entry, root: await get('/'), settings: await get('/settings'), script: await get(entry + '/'),
             privacy: await get('/legal/privacy%2Emd'), privacyBare: await get('/legal/privacy'),
             logo: await get('/logo-avatar.png') };`);
  assert.equal(r.error, undefined, r.error);
  const v = r.value;
  assert.match(v.root.type, /^text\/html/);
  assert.match(v.root.csp, /^default-src 'self'; script-src 'self' 'wasm-unsafe-eval'( 'sha256-[A-Za-z0-9+/]{43}=')+; worker-src/);
  assert.match(v.root.csp, /; form-action 'self'$/);
  assert.match(v.settings.type, /^text\/html/);
  assert.match(v.settings.text, /<!doctype html>/i);
  assert.match(v.script.type, /^text\/javascript/);
  assert.doesNotMatch(v.script.text, /<!doctype html>/i);
  assert.doesNotMatch(v.privacy.text, /<!doctype html>/i);
  assert.match(v.privacyBare.text, /<!doctype html>/i);
  assert.match(v.logo.type, /^image\/png/);
});

test('an application command invoked from the page answers the envelope', async () => {
  const r = await inPage(app.driver, "return await window.__VEXALO_IPC__.invoke('list_log_files_cmd');");
  assert.equal(r.error, undefined, r.error);
  assert.equal(r.value.ok, true);
  assert.equal(r.value.error, null);
  assert.deepEqual(r.value.data.slice(0, 2).map((f) => f.kind), ['all', 'error']);
  const unknown = await inPage(app.driver, "return await window.__VEXALO_IPC__.invoke('no_such_cmd', {});");
  assert.deepEqual(unknown, { error: '未找到命令: no_such_cmd' });
});

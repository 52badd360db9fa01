// What the chat view and the sidebar say is open after the page is loaded again and after a trip to
// the settings: a reloaded page starts on an empty new task, so nothing may still name the session
// that was shown before (the sidebar marked it as open and the tab's storage kept its id); a trip
// to the settings and back keeps the session in view with all of its bubbles, also while a turn of
// it runs.
import { test, before, after } from 'node:test';
import path from 'node:path';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { launch, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text, HOLD } from './fake_provider.js';

const WAIT = 15000;
const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'view_after_reload');
let app;
let provider;

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await composerReady();
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const page = (script, ...args) => app.driver.executeScript(script, ...args);
const waitFor = (what, fn) => app.driver.wait(async () => (await fn()) || false, WAIT, what);
const composerReady = async () =>
  app.driver.wait(until.elementIsEnabled(await app.driver.wait(until.elementLocated(By.css('.composer textarea')), WAIT)), WAIT, 'the composer stayed disabled');
// What the chat view shows and what the page says is open.
const state = () => page(`return {
  stored: sessionStorage.getItem('vexalo.current-session-id'),
  marked: [...document.querySelectorAll('.session-row.is-current[data-session-id], .session-default.is-current[data-session-id]')].map((r) => r.dataset.sessionId),
  rows: [...document.querySelectorAll('.session-row[data-session-id]')].map((r) => r.dataset.sessionId),
  userTexts: [...document.querySelectorAll('.message-list .message.is-user .bubble')].map((b) => b.innerText.trim()),
  running: !!document.querySelector('.composer-actions .btn:not(.btn-primary)'),
}`);
const idle = () => waitFor('the turn to end', async () => !(await state()).running);

async function send(message) {
  const area = await app.driver.findElement(By.css('.composer textarea'));
  await area.sendKeys(message, Key.ENTER);
  await waitFor(`the bubble of ${message}`, async () => (await state()).userTexts.includes(message));
}
async function newTask() {
  await page("document.querySelector('.session-new').click()");
  await waitFor('an empty new task', async () => (await state()).userTexts.length === 0);
}
async function toSettingsAndBack() {
  await page("[...document.querySelectorAll('button')].find((b) => b.textContent.trim().endsWith('管理聊天对象')).click()");
  await waitFor('the settings', () => page("return !!document.querySelector('.settings-view') && location.pathname.startsWith('/settings')"));
  await page("document.querySelector('.settings-nav [data-tab-id=\"models\"]')?.click()");
  await page("document.querySelector('.settings-back').click()");
  await waitFor('the chat', () => page("return location.pathname === '/' && !!document.querySelector('.chat-view[data-visible=\"true\"]')"));
}

test('a reloaded page shows a new task and nothing still names the session shown before', async () => {
  await newTask();
  provider.reset();
  provider.script(text('记下了。'));
  await send('重载前的问题');
  await idle();
  const before = await state();
  assert.ok(before.stored, 'the session in view is stored');
  await waitFor('the sidebar to mark the session', async () => (await state()).marked.includes(before.stored));

  await app.driver.get('app://localhost/');
  await composerReady();
  await waitFor('the sidebar rows', async () => (await state()).rows.includes(before.stored));
  const after = await state();
  assert.deepEqual(after.userTexts, [], 'the reloaded page opens on a new task');
  assert.equal(after.stored, null, 'the tab no longer names the session shown before the reload');
  assert.deepEqual(after.marked, [], 'no row is marked as open while a new task is in view');
  await app.driver.takeScreenshot().then((png) => import('node:fs').then((fs) => {
    fs.mkdirSync(shots, { recursive: true });
    fs.writeFileSync(path.join(shots, 'reloaded.png'), png, 'base64');
  }));

  // The session is still there to open, with its messages.
  await page(`document.querySelector('.session-row[data-session-id="' + arguments[0] + '"] .session-title').click()`, before.stored);
  await waitFor('the session to open', async () => (await state()).userTexts.includes('重载前的问题'));
  const opened = await state();
  assert.equal(opened.stored, before.stored);
  assert.deepEqual(opened.marked, [before.stored]);
});

test('a trip to the settings keeps the session in view and its bubbles, idle or while its turn runs', async () => {
  await newTask();
  provider.reset();
  provider.script(text('第一答。'), text(['第二答写到一半', HOLD, '，写完了。']));
  await send('去设置前的问题');
  await idle();
  const id = (await state()).stored;
  await toSettingsAndBack();
  let s = await state();
  assert.equal(s.stored, id);
  assert.deepEqual(s.userTexts, ['去设置前的问题']);

  await send('流式中去设置');
  await waitFor('the held answer', () => page("return [...document.querySelectorAll('.message-list .message.is-assistant .bubble')].some((b) => b.innerText.includes('第二答写到一半'))"));
  await toSettingsAndBack();
  s = await state();
  assert.equal(s.stored, id);
  assert.deepEqual(s.userTexts, ['去设置前的问题', '流式中去设置']);
  assert.ok(s.running, 'the turn still runs');
  provider.release();
  await idle();
  await toSettingsAndBack();
  s = await state();
  assert.deepEqual(s.userTexts, ['去设置前的问题', '流式中去设置']);
  assert.match(await page("return [...document.querySelectorAll('.message-list .message.is-assistant .bubble')].at(-1)?.innerText ?? ''"), /写完了/);
});

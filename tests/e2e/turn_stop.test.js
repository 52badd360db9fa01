// Stopping a turn in the real window, wherever the turn is: a long conversation's turn first has
// the older messages summarised by the model, and a 停止 pressed (several times) while that summary
// is on its way ends the turn then, with its note, and gives the composer back.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { launch, invoke, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text, HOLD } from './fake_provider.js';

const WAIT = 15000;
const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'turn_stop');
let app;
let provider;

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  await bindGeneral(app.driver, provider.baseUrl);
  // A conversation of more than four messages is summarised before the turn's round.
  const set = await invoke(app.driver, 'update_global_config', { req: { summarization_enabled: true, summarization_max_messages: 4, summarization_keep_recent: 2 } });
  if (!set.ok) throw new Error(`update_global_config: ${set.error}`);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
});
after(async () => {
  provider?.release();
  await app?.stop();
  await provider?.close();
});

const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`);
const page = (script, ...args) => app.driver.executeScript(script, ...args);
const waitFor = (what, fn, ms = WAIT) => app.driver.wait(async () => (await fn()) || false, ms, what);
const idle = () => page("return !document.querySelector('.composer-actions .btn:not(.btn-primary)')");
const lastAnswer = () => page("const m = [...document.querySelectorAll('.message-list .message.is-assistant')].at(-1); return m ? m.innerText : ''");

async function send(message) {
  const area = await find('.composer textarea');
  await area.sendKeys(message, Key.ENTER);
  await waitFor(`the bubble of ${message}`, () => page("return [...document.querySelectorAll('.message-list .message.is-user')].some((m) => m.innerText.includes(arguments[0]))", message));
}

test('停止 pressed while a long conversation is being summarised ends the turn then, with its note', async () => {
  provider.reset();
  for (const q of ['第一问', '第二问']) {
    provider.script(text('好的。'));
    await send(q);
    await waitFor(`the answer to ${q}`, idle);
  }
  // The third turn's first request is the summary, which the provider holds.
  provider.reset();
  provider.script(text(['摘要', HOLD, '结束']), text('不该出现的回答'));
  await send('第三问');
  await provider.waitForRounds(1);
  const summary = provider.rounds()[0].body.messages;
  assert.match(String(summary[0].content), /对话摘要助手/, 'the first request of the turn is not the summary');
  await waitFor('the stop button', async () => !(await idle()));
  // Pressed several times, as an impatient user does.
  for (let k = 0; k < 3; k++) await page("[...document.querySelectorAll('.composer-actions .btn')].find((b) => b.textContent.includes('停止'))?.click()");
  await waitFor('the turn to end after 停止', idle, 8000);
  assert.match(await lastAnswer(), /已停止本次执行，后续步骤已取消/);
  assert.equal(provider.rounds().length, 1, 'a round followed the stopped summary');
  fs.mkdirSync(shots, { recursive: true });
  fs.writeFileSync(path.join(shots, 'stopped-during-summary-1200x800.png'), Buffer.from(await app.driver.takeScreenshot(), 'base64'));

  // The next send runs a whole turn in the same session.
  provider.reset();
  provider.script(text('新的摘要'), text('第四问的回答'));
  await send('第四问');
  await waitFor('the answer to the next send', async () => (await idle()) && /第四问的回答/.test(await lastAnswer()));
});

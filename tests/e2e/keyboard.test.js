// Keyboard, focus and styles in the real window: keys go through WebDriver's action chain to
// whatever really has the focus, so a control that does not take the focus fails here. The first
// test runs on a fresh home (the first-entry guide, no settings view opened yet); the others build
// on the guide being done. Screenshots of the views go to out/keyboard/ at 1200×800 and 900×600.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key, until } from 'selenium-webdriver';
import { launch, invoke, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text, toolCall } from './fake_provider.js';

const WAIT = 20000;
const RUN_WAIT = 180000;
const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.VEXALO_E2E_OUT ?? path.join(here, 'out', 'keyboard');
const SIZES = [[1200, 800], [900, 600]];

let app;
let provider;

before(async () => {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  provider = await startFakeProvider();
  app = await launch();
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const driver = () => app.driver;
const page = (script, ...args) => driver().executeScript(script, ...args);
const find = (css, wait = WAIT) => driver().wait(until.elementLocated(By.css(css)), wait, `no ${css}`);
const button = (label) => driver().wait(async () => (await driver().findElements(By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)}]`)))[0],
  WAIT, `no button ${label}`);
const keys = (...k) => driver().actions().sendKeys(...k).perform();
const painted = () => driver().executeAsyncScript(`const done = arguments[arguments.length - 1];
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));`);
// What has the focus, described so a failure says where it went.
const focused = () => page(`const a = document.activeElement;
  return a ? (a.getAttribute('aria-label') || a.textContent.trim().slice(0, 30) || a.tagName) : null;`);
async function shot(name) {
  await painted();
  fs.writeFileSync(path.join(outDir, `${name}.png`), Buffer.from(await driver().takeScreenshot(), 'base64'));
}
async function atSizes(name, prepare = async () => {}) {
  for (const [w, h] of SIZES) {
    await driver().manage().window().setRect({ width: w, height: h });
    await prepare();
    await shot(`${name}-${w}x${h}`);
  }
  await driver().manage().window().setRect({ width: 1200, height: 800 });
}
async function openTab(tab) {
  await driver().get(`app://localhost/settings?tab=${tab}`);
  await driver().wait(() => page('return !!window.__VEXALO_IPC__'), WAIT);
  await find(`.settings-view[data-tab="${tab}"]`);
}

test('the first-entry guide takes the focus, keeps Tab inside, and its disabled 下一步 looks disabled before any settings view', async () => {
  const dialog = await find('[role="dialog"][aria-label="首次配置引导"]');
  await driver().wait(async () => page('return arguments[0].contains(document.activeElement)', dialog), WAIT,
    'the guide did not take the focus');
  const next = await button('下一步');
  const look = () => page(`const s = getComputedStyle(arguments[0]);
    return { bg: s.backgroundColor, cursor: s.cursor, opacity: s.opacity };`, next);
  const disabled = await look();
  // No settings view has been opened in this window: the style comes from the base sheet.
  assert.equal(await page("return !!document.querySelector('.settings-view')"), false);
  assert.equal(disabled.cursor, 'not-allowed', JSON.stringify(disabled));
  await shot('guide-disabled-1200x800');

  for (let i = 0; i < 6; i += 1) {
    await keys(i % 2 ? Key.chord(Key.SHIFT, Key.TAB) : Key.TAB);
    assert.ok(await page('return arguments[0].contains(document.activeElement)', dialog), `Tab ${i} left the guide for ${await focused()}`);
  }
  // Space on the focused checkbox; then 下一步 is enabled and looks it.
  await keys(Key.SPACE);
  await driver().wait(until.elementIsEnabled(next), WAIT);
  const enabled = await look();
  assert.notEqual(enabled.bg, disabled.bg, 'the disabled 下一步 looked like the enabled one');
  await keys(Key.TAB);
  assert.equal(await focused(), '下一步');
  await keys(Key.TAB);
  assert.ok(await page('return arguments[0].contains(document.activeElement)', dialog), `Tab left the guide for ${await focused()}`);
  await keys(Key.chord(Key.SHIFT, Key.TAB), Key.ENTER);
  // Step two starts on its first choice; Tab still stays inside.
  await find('.guide-presets');
  for (let i = 0; i < 8; i += 1) {
    await keys(Key.TAB);
    assert.ok(await page('return arguments[0].contains(document.activeElement)', dialog), `Tab ${i} left the guide for ${await focused()}`);
  }
  await atSizes('guide-step2');
  // 保存并进入 by the keyboard: with no model yet the composer is closed, so the set-up card's way on
  // takes the focus rather than the page body.
  await page('arguments[0].focus()', await button('保存并进入'));
  await keys(Key.ENTER);
  await driver().wait(until.stalenessOf(dialog), WAIT, 'the guide stayed open');
  await driver().wait(async () => (await focused()) === '前往设置', WAIT, `the focus went to ${await focused()}`);
});

test('Enter on a destructive confirmation cancels, and Escape cancels too: the memory entry survives', async () => {
  await bindGeneral(driver(), provider.baseUrl);
  await openWithGuideDone(driver());
  const made = await invoke(driver(), 'create_memory_entry_cmd', { req: { title: '要留下的记忆', content: '这条不能被一个回车清掉', source: 'manual', memory_type: 'semantic', scope: 'global', tags: [] } });
  assert.equal(made.ok, true, made.error);
  await openTab('storage');
  const clear = await find('[data-action="clear_memory"] button');
  for (const key of [Key.ENTER, Key.ESCAPE]) {
    await page('arguments[0].click()', clear);
    const box = await find('[role="alertdialog"]');
    await driver().wait(async () => (await focused()) === '取消', WAIT, 'the confirmation did not start on 取消');
    if (key === Key.ENTER) await atSizes('storage-confirm');
    await keys(key);
    await driver().wait(until.stalenessOf(box), WAIT, 'the confirmation stayed open');
  }
  const entries = await invoke(driver(), 'list_memory_entries_cmd', {});
  assert.equal(entries.ok, true, entries.error);
  assert.match(JSON.stringify(entries.data), /要留下的记忆/);
});

test('a start with a model bound: the composer holds the focus, so the first keys typed land in it', async () => {
  await openWithGuideDone(driver());
  const composer = await find('.composer textarea');
  await driver().wait(until.elementIsEnabled(composer), WAIT, 'the composer did not open');
  await driver().wait(async () => page('return document.activeElement === arguments[0]', composer), WAIT,
    `the composer did not take the focus (it is on ${await focused()})`);
  await keys('hello');
  assert.equal(await page('return arguments[0].value', composer), 'hello');
  await page('arguments[0].select()', composer);
  await keys(Key.BACK_SPACE);
  assert.equal(await page('return arguments[0].value', composer), '');
});

test('Enter in the provider form adds the provider', async () => {
  await openTab('providers');
  await page('arguments[0].click()', await button('接入供应商'));
  const fields = { 供应商名称: '回车添加', 'API Key': 'sk-enter-0001', 'Base URL': provider.baseUrl, '模型 ID': 'enter-model' };
  for (const [label, value] of Object.entries(fields)) await (await find(`[aria-label="${label}"]`)).sendKeys(value);
  await atSizes('providers-form');
  await keys(Key.ENTER);
  await driver().wait(async () => {
    const r = await invoke(driver(), 'list_providers', {});
    return r.ok && JSON.stringify(r.data).includes('回车添加');
  }, WAIT, 'Enter did not add the provider');
});

test('a new pet is scrolled into view with its first field focused', async () => {
  await openTab('pets');
  await page('arguments[0].click()', await button('补齐预置宠物'));
  await driver().wait(async () => (await driver().findElements(By.css('.pet-card'))).length >= 6, WAIT);
  await page('arguments[0].click()', await button('新增宠物'));
  const last = await driver().wait(async () => (await driver().findElements(By.css('.pet-card'))).at(-1), WAIT);
  await driver().wait(async () => page('return arguments[0].contains(document.activeElement)', last), WAIT,
    'the new pet did not take the focus');
  await painted();
  const inView = await page(`const r = arguments[0].getBoundingClientRect();
    const panel = arguments[0].closest('.settings-panel').getBoundingClientRect();
    return r.top >= panel.top - 1 && r.top < panel.bottom;`, last);
  assert.ok(inView, 'the new pet was added out of sight');
  await atSizes('pets-new');
  // All six presets are there now: the button says so.
  await page('arguments[0].click()', await button('补齐预置宠物'));
  await driver().wait(async () => /预置宠物都已在列表中/.test(await page("return document.body.innerText")), WAIT);
});

test('the 路径 menu closes on Escape; the clarification reply box takes the focus', async () => {
  await driver().get('app://localhost/');
  await find('.composer textarea');
  await page('arguments[0].click()', await button('路径'));
  await find('.header-menu[role="menu"]');
  await atSizes('chat-path-menu');
  await keys(Key.ESCAPE);
  await driver().wait(async () => (await driver().findElements(By.css('.header-menu[role="menu"]'))).length === 0, WAIT,
    'Escape did not close the 路径 menu');
  assert.equal(await focused(), '路径');

  provider.reset();
  provider.script(toolCall('ask_clarification', { question: '周报要用哪种格式？', clarification_type: 'approach_choice', options: ['表格', '列表'] }), text('好的，用表格。'));
  await (await find('.composer textarea')).sendKeys('写周报', Key.ENTER);
  const reply = await find('.clarification-card textarea');
  await driver().wait(async () => page('return document.activeElement === arguments[0]', reply), WAIT,
    'the reply box did not take the focus');
  await atSizes('chat-clarification');
  await keys('表格', Key.ENTER);
  await driver().wait(async () => /好的，用表格/.test(await page("return document.querySelector('.message-list').innerText")), WAIT);
  const card = await find('.tool-card[data-tool="ask_clarification"]');
  await atSizes('chat-clarification-card', () => page('arguments[0].scrollIntoView({ block: "center" })', card));
});

test('at 900×600 a Python traceback stays inside its card', async () => {
  const limit = await invoke(driver(), 'update_global_config', { req: { sandbox_timeout_secs: 180 } });
  assert.equal(limit.ok, true, limit.error);
  provider.reset();
  const longName = 'a_really_long_identifier_that_goes_on_'.repeat(6);
  provider.script(toolCall('execute_code', { language: 'python', code: `def f():\n    raise ValueError("${longName}")\nf()` }), text('出错了。'));
  await driver().manage().window().setRect({ width: 900, height: 600 });
  await (await find('.composer textarea')).sendKeys('跑一段会出错的代码', Key.ENTER);
  const card = await find('.tool-card[data-tool="execute_code"]');
  await driver().wait(async () => !['pending', 'executing'].includes(await card.getAttribute('data-status')), RUN_WAIT, 'the run did not end');
  if ((await card.findElement(By.css('.tool-card-head')).getAttribute('aria-expanded')) !== 'true') {
    await page('arguments[0].click()', await card.findElement(By.css('.tool-card-head')));
  }
  const pre = await driver().wait(async () => (await card.findElements(By.css('.code-run pre'))).at(-1), WAIT, 'no output block');
  await page('arguments[0].scrollIntoView({ block: "center" })', pre);
  const fit = await page(`const pre = arguments[0], card = arguments[1];
    const list = card.closest('.message-list');
    const p = pre.getBoundingClientRect(), c = card.getBoundingClientRect(), l = list.getBoundingClientRect();
    return { text: pre.textContent.slice(0, 80), preRight: p.right, cardRight: c.right, listRight: l.right,
             listScrolls: list.scrollWidth > list.clientWidth + 1, preOverflows: pre.scrollWidth > pre.clientWidth + 1 };`, pre, card);
  assert.match(fit.text, /Traceback|ValueError/, JSON.stringify(fit));
  assert.ok(fit.preRight <= fit.cardRight + 1 && fit.cardRight <= fit.listRight + 1, JSON.stringify(fit));
  assert.equal(fit.listScrolls, false, JSON.stringify(fit));
  assert.equal(fit.preOverflows, false, JSON.stringify(fit));
  await shot('chat-traceback-900x600');
  await driver().manage().window().setRect({ width: 1200, height: 800 });
  await shot('chat-traceback-1200x800');
});

test('screenshots of the settings views this work touched', async () => {
  for (const tab of ['characters', 'file_access', 'tasks', 'token_stats', 'remote', 'tts', 'asr', 'config', 'network', 'memory_context', 'debug_trace', 'scheduled_tasks', 'screenshot_permission']) {
    await openTab(tab).catch(() => null);
    await atSizes(`settings-${tab}`);
  }
});

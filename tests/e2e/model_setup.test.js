// Connecting the program to a model through the settings, the way a new user does: the chat view
// refuses to send without a general model, a provider is added by hand against the fake model
// provider from the empty roles tab's way on, bound as general by being the first, checked with
// "一键巡检", and back in the chat view the composer works.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { launch, noticeShown, openWithGuideDone, watchNotices } from './rig.js';
import { startFakeProvider, PROBE_TEXT } from './fake_provider.js';

const WAIT = 15000;
let app;
let provider;
before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await openWithGuideDone(app.driver);
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`);
const findText = (text) => app.driver.wait(until.elementLocated(By.xpath(`//body[contains(., ${JSON.stringify(text)})]`)), WAIT, `no text ${text}`);
const button = (label) => app.driver.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)}]`)), WAIT, `no button ${label}`);
const notice = (text) => noticeShown(app.driver, text, WAIT);
const shown = (el) => app.driver.wait(until.elementIsVisible(el), WAIT);
const page = (script, ...args) => app.driver.executeScript(script, ...args);
// What has the focus, by its label (or its tag), so a failure says where it went.
const focusedLabel = () => page(`const a = document.activeElement;
  return a ? (a.getAttribute('aria-label') || a.tagName) : null;`);
const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'model_setup');
const shoot = async (name) => {
  fs.mkdirSync(shots, { recursive: true });
  for (const [w, h] of [[1200, 800], [900, 600]]) {
    await app.driver.manage().window().setRect({ width: w, height: h });
    await app.driver.sleep(300);
    fs.writeFileSync(path.join(shots, `${name}-${w}x${h}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  }
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
};

test('a provider added and bound in the settings passes the check of all roles and unblocks the composer', async () => {
  await watchNotices(app.driver);
  const area = await find('.composer textarea');
  await app.driver.wait(async () => (await app.driver.findElements(By.css('.composer-warning'))).length > 0, WAIT, 'no warning');
  assert.equal(await area.isEnabled(), false);
  assert.equal(await (await find('.composer-warning')).getText(), '办公搭子还没接上 General 模型，当前还不能发消息。');

  // The set-up card leads to the roles tab; with no provider yet, that tab offers the way on.
  await (await button('前往设置')).click();
  await find('.settings-view[data-tab="roles"]');
  assert.match(await app.driver.getCurrentUrl(), /\/settings\?tab=models&focus=general&from=chat$/);
  await findText('还没有可用的供应商');
  await shoot('roles-without-providers');
  await (await button('前往接入供应商')).click();
  await find('.settings-view[data-tab="providers"]');

  await (await button('接入供应商')).click();
  const form = await find('.provider-add-form');
  const field = (label) => form.findElement(By.css(`[aria-label="${label}"]`));
  await (await field('供应商名称')).sendKeys('本地模型');
  await (await field('API Key')).sendKeys('sk-e2e-settings');
  await (await field('Base URL')).sendKeys(provider.baseUrl);
  await (await field('模型 ID')).sendKeys('fake-model, fake-model-2,');
  await (await button('添加')).click();
  // The first provider takes the empty General role, and says so.
  await notice('供应商已接好线，已设为 General 角色（模型 fake-model），可以开始对话了');
  await findText('fake-model-2');
  // The form that held the focus is gone: the new provider's card takes it, not the page body.
  await app.driver.wait(async () => (await focusedLabel()) === '补充模型 ID', WAIT,
    'the focus did not go to the new provider');

  await (await find('.settings-tab[data-tab-id="roles"]')).click();
  const general = await find('.role-card[data-role="general"]');
  const select = await general.findElement(By.css('select[aria-label="通用 (General) 供应商"]'));
  await shown(select);
  await app.driver.wait(async () => (await general.getText()).includes('已配置'), WAIT, 'general not shown as configured');
  assert.equal(await page('return arguments[0].selectedOptions[0].textContent.trim()', select), '本地模型');
  assert.equal((await app.driver.findElements(By.css('.roles-empty'))).length, 0);
  await shoot('roles-bound-by-the-first-provider');

  // A choice made with the keyboard saves by itself and leaves the focus on the select.
  const fast = await general.findElement(By.xpath('ancestor::*[contains(@class,"roles-section")]//select[@aria-label="快速 (Fast) 供应商"]'));
  await page('arguments[0].focus()', fast);
  await app.driver.actions().sendKeys(Key.ARROW_DOWN).perform();
  await notice('快速 (Fast) 已自动收好');
  assert.equal(await page('return arguments[0].selectedOptions[0].textContent.trim()', fast), '本地模型');
  assert.equal(await focusedLabel(), '快速 (Fast) 供应商');

  await (await button('一键巡检')).click();
  await notice('一键巡检通过（3/3）');
  // Fast and pro follow general: three probes, all through the one provider, none streamed.
  const probes = provider.requests.filter((r) => r.body && r.body.stream !== true);
  assert.equal(probes.length, 3);
  for (const p of probes) {
    assert.equal(p.body.model, 'fake-model');
    assert.equal(p.headers.authorization, 'Bearer sk-e2e-settings');
  }
  for (const role of ['general', 'fast', 'pro']) {
    const card = await find(`.role-card[data-role="${role}"]`);
    const text = await card.getText();
    assert.match(text, /请求状态：探针返回，连接正常（耗时 \d+ms）/, `${role}: ${text}`);
    assert.ok(text.includes(PROBE_TEXT), `${role}: ${text}`);
  }

  // Back in the chat view the model check passes and the composer takes input.
  await (await find('.settings-back')).click();
  await app.driver.wait(until.elementIsEnabled(area), WAIT, 'the composer stayed disabled');
  assert.equal((await app.driver.findElements(By.css('.composer-warning'))).length, 0);
  assert.equal((await app.driver.findElements(By.css('.setup-card'))).length, 0);
  await area.sendKeys('接上了吗', Key.SHIFT, Key.ENTER);
  assert.equal(await area.getAttribute('value'), '接上了吗\n');
});

// Settings tabs in the real window against the real back end: the characters tab saves merged
// edits, the usage statistics tab checks and stores a price rule, the debug trace tab asks for
// recording when nothing is recorded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { launch, inPage } from './rig.js';

let app;
before(async () => { app = await launch(); });
after(async () => { await app?.stop(); });

const WAIT = 15000;
const open = async (tab) => {
  await app.driver.get(`app://localhost/settings?tab=${tab}`);
  await app.driver.wait(() => app.driver.executeScript('return !!window.__VEXALO_IPC__'), WAIT);
};
const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT);
// Text split over several nodes (labels with values) is matched on the whole body.
const findText = (text) => app.driver.wait(until.elementLocated(By.xpath(`//body[contains(., ${JSON.stringify(text)})]`)), WAIT);
const button = (label) => app.driver.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)}]`)), WAIT);
const invoke = async (cmd, args = {}) => {
  const r = await inPage(app.driver, 'return await window.__VEXALO_IPC__.invoke(arguments[0], arguments[1]);', cmd, args);
  assert.equal(r.error, undefined, r.error);
  return r.value;
};
const replaceText = async (el, text) => {
  await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await el.sendKeys(text);
};

test('the default character: no delete button, a locked switch, and quick edits saved as one update', async () => {
  await open('characters');
  const card = await find('[data-character-id="vexalo"]');
  await (await card.findElement(By.css('.card-head'))).click();
  const name = await app.driver.wait(until.elementLocated(By.css('[data-character-id="vexalo"] input[aria-label="名称"]')), WAIT);
  const deletes = await card.findElements(By.xpath('.//button[normalize-space(text())="删除"]'));
  assert.equal(deletes.length, 0);
  const toggle = await card.findElement(By.css('[role="switch"][aria-label="启用"]'));
  assert.equal(await toggle.isEnabled(), false);

  await replaceText(name, '维萨洛助手');
  await replaceText(await card.findElement(By.css('input[aria-label="描述"]')), '端到端描述');
  await app.driver.wait(async () => {
    const list = await invoke('list_characters_cmd', {});
    const me = (list.data ?? []).find((c) => c.id === 'vexalo');
    return me?.name === '维萨洛助手' && me?.description === '端到端描述';
  }, WAIT, 'the edits did not reach the character store');
});

test('a price rule: a negative price is refused, a rule without provider and protocol is stored as general', async () => {
  await open('token-stats');
  const model = await find('input[aria-label="模型 ID（必填）"]');
  await model.sendKeys('e2e-model');
  const prompt = await find('input[aria-label="输入单价（每百万 Tokens）"]');
  await prompt.sendKeys('-1');
  await (await find('input[aria-label="输出单价（每百万 Tokens）"]')).sendKeys('2');
  const save = await button('保存规则');
  await save.click();
  await findText('输入价格（每百万）必须是大于等于 0 的数字');
  assert.equal((await invoke('list_token_pricing_cmd')).data.length, 0);

  await replaceText(prompt, '1.5');
  await save.click();
  await findText('通用（任意 Provider/协议）');
  const rules = (await invoke('list_token_pricing_cmd')).data;
  assert.equal(rules.length, 1);
  assert.equal(rules[0].model_id, 'e2e-model');
  assert.equal(rules[0].prompt_price_per_million, 1.5);
  assert.equal(rules[0].currency, 'CNY');
  assert.ok(!rules[0].provider_name && !rules[0].protocol, JSON.stringify(rules[0]));
});

test('debug traces: with recording off and nothing recorded the tab asks to switch recording on', async () => {
  await open('debug-trace');
  await findText('请先开启调试追踪开关。');
  const stats = (await invoke('get_debug_trace_stats_cmd', {})).data;
  assert.equal(stats.total_traces, 0);
});

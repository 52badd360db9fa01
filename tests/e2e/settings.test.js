// Settings tabs in the real window against the real back end: the characters tab saves merged
// edits, the usage statistics tab checks and stores a price rule, the debug trace tab asks for
// recording when nothing is recorded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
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

test('file access: a folder added to either list shows its name and path and can be removed again; a relative path is refused', async () => {
  const folder = path.join(app.home, 'e2e-roots', 'Reports');
  fs.mkdirSync(folder, { recursive: true });
  const real = fs.realpathSync(folder);
  await open('file-access');
  for (const [list, removeLabel, empty, key] of [
    ['默认授权目录', '移除默认授权目录', '暂无默认授权目录', 'default_allowed_roots'],
    ['受保护目录（始终拒绝）', '移除受保护目录', '暂无受保护目录', 'protected_roots'],
  ]) {
    const input = await find(`input[aria-label="${list}路径"]`);
    const card = await input.findElement(By.xpath('./ancestor::div[contains(@class, "settings-card")]'));
    await replaceText(input, 'relative/path');
    await (await card.findElement(By.xpath('.//button[normalize-space(.)="添加"]'))).click();
    await findText('请填写绝对路径');
    await replaceText(input, real);
    await (await card.findElement(By.xpath('.//button[normalize-space(.)="添加"]'))).click();
    const remove = await app.driver.wait(until.elementLocated(By.css(`button[aria-label="${removeLabel} ${real}"]`)), WAIT);
    const row = await remove.findElement(By.xpath('./ancestor::div[contains(@class, "list-row")]'));
    const rowText = await row.getText();
    assert.match(rowText, /Reports/);
    assert.ok(rowText.includes(real), rowText);
    assert.doesNotMatch(await app.driver.findElement(By.css('body')).getText(), /\[object Object\]/);
    assert.deepEqual((await invoke('get_file_access_policy')).data[key], [{ path: real, name: 'Reports' }]);
    await remove.click();
    await app.driver.wait(until.stalenessOf(row), WAIT, `the ${list} row stayed`);
    await findText(empty);
    assert.deepEqual((await invoke('get_file_access_policy')).data[key], []);
  }
  // The back end refuses a relative path on its own too.
  const refused = await invoke('add_default_allowed_root_cmd', { path: 'relative/path' });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /^添加默认授权目录失败: 请填写绝对路径/);
});

test('plugin centre: macOS-only plugins are marked, and 卸载 is a button sized to its text', async () => {
  await open('plugins');
  const mac = await app.driver.wait(until.elementLocated(By.xpath('//div[contains(@class,"plugin-card")][.//span[normalize-space(.)="仅支持 macOS"]]')), WAIT);
  const id = await mac.getAttribute('data-plugin-id');
  const uninstall = await mac.findElement(By.xpath('.//button[normalize-space(.)="卸载"]'));
  const [b, c] = await Promise.all([uninstall.getRect(), mac.getRect()]);
  assert.ok(b.width < c.width / 3, `卸载 is ${b.width}px wide in a ${c.width}px card`);
  // The header's text, the intro and the search box start at one left edge.
  const lefts = await app.driver.executeScript(`return ['.settings-panel-header', '.plugins-section > .section-description', '.plugin-search']
    .map((s, i) => Math.round(document.querySelector(s).getBoundingClientRect().left + (i === 0 ? parseFloat(getComputedStyle(document.querySelector(s)).paddingLeft) : 0)))`);
  assert.equal(new Set(lefts).size, 1, JSON.stringify(lefts));
  // Pressed through the page: the notice line may lie over the card for a moment.
  await app.driver.executeScript('arguments[0].click()', uninstall);
  await app.driver.wait(until.stalenessOf(mac), WAIT);
  await app.driver.executeScript('arguments[0].click()', await button('插件市场'));
  const inMarket = await find(`.plugin-card[data-plugin-id="${id}"]`);
  assert.match(await inMarket.getText(), /仅支持 macOS/);
});

test('a very long provider name is cut with an ellipsis and never widens the page', async () => {
  const long = '长'.repeat(5000);
  const added = await invoke('add_provider_cmd', { req: { name: long, api_key: 'sk-e2e', protocol: 'openai', base_url: 'http://127.0.0.1:9/v1', models: ['m1'] } });
  assert.equal(added.ok, true, added.error);
  await open('providers');
  const name = await find('.provider-name');
  const [cut, panel] = await app.driver.executeScript(`const n = arguments[0]; const p = document.querySelector('.settings-panel');
    return [n.scrollWidth > n.clientWidth && getComputedStyle(n).textOverflow === 'ellipsis', p.scrollWidth <= p.clientWidth]`, name);
  assert.ok(cut, 'the long name is not cut with an ellipsis');
  assert.ok(panel, 'the long name widens the settings panel');
});

test('number fields: emptied and retyped, a bounded value shown as stored, a value too large refused while another field saves', async () => {
  await open('config&sub=approval');
  const timeout = await find('#cfg-approval-timeout');
  await timeout.sendKeys(Key.END, Key.BACK_SPACE, Key.BACK_SPACE);
  assert.equal(await timeout.getAttribute('value'), '');
  await timeout.sendKeys('7');
  assert.equal(await timeout.getAttribute('value'), '7');
  await replaceText(timeout, '99999999');
  await app.driver.wait(async () => (await timeout.getAttribute('value')) === '300', WAIT, 'the field does not show the stored value');
  const stored = await invoke('get_global_config', {});
  assert.equal(stored.data.approval_timeout_secs, 300);

  await open('config&sub=runtime');
  const steps = await find('#cfg-max-steps');
  const before = (await invoke('get_global_config', {})).data.max_steps;
  await replaceText(steps, '99999999999999999999');
  await findText('最大步数不能超过 4294967295');
  await replaceText(await find('#cfg-max-output'), '4321');
  await app.driver.wait(async () => (await invoke('get_global_config', {})).data.max_output_tokens === 4321, WAIT, 'the other field was not saved');
  assert.equal((await invoke('get_global_config', {})).data.max_steps, before);
  assert.equal((await app.driver.findElements(By.css('.settings-notice.is-error'))).length, 0);
});

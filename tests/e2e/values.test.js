// What the user types and reads in the settings tabs, in the real window against the real back end:
// the memory tab's number fields typed key by key and read back through vexalo-ipc, a scheduled
// task's switch stored at once, and failures (a refused connection, an unknown host, speech vendors
// without credentials) explained in Chinese with the back end's own text folded below. Each view is
// also captured at 1200×800 and 900×600 into $VEXALO_E2E_SHOTS when that is set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { binDir, freshHome, launch, noticeShown, watchNotices } from './rig.js';

const WAIT = 20000;
const home = freshHome();
let app;
let taskId;
let providerId;

function ipc(cmd, args = {}) {
  const out = execFileSync(path.join(binDir, 'vexalo-ipc'), [cmd, JSON.stringify(args)], {
    env: { ...process.env, HOME: home }, encoding: 'utf8', timeout: 30000,
  });
  return JSON.parse(out.trim().split('\n').pop());
}
function ipcOk(cmd, args) {
  const r = ipc(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.data;
}

before(async () => {
  taskId = ipcOk('create_scheduled_task_cmd', { req: { title: '开关测试任务', cron: '0 9 * * 1-5', prompt: '汇报进度', mode: 'chat', enabled: true } }).id;
  // Nothing listens on port 9 of the loopback address: every call there is refused.
  providerId = ipcOk('add_provider_cmd', { req: { name: '无人应答', api_key: 'sk-e2e-0123456789', protocol: 'openai', base_url: 'http://127.0.0.1:9', models: ['m1'] } });
  ipcOk('upsert_asr_provider_cmd', { req: { name: '无人应答识别', vendor: 'tencent', supported_modes: ['realtime'], auth: { app_id: '1250001', secret_id: 'AKID-e2e-0001', secret_key: 'SK-e2e-secret-0001' }, endpoints: { realtime: 'wss://127.0.0.1:9/rt' } } });
  app = await launch({ home });
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
});
after(async () => {
  await app?.stop();
});

const open = async (tab) => {
  await app.driver.get(`app://localhost/settings?tab=${tab}`);
  await app.driver.wait(() => app.driver.executeScript('return !!window.__VEXALO_IPC__'), WAIT);
};
const find = (css, root = app.driver) => app.driver.wait(async () => (await root.findElements(By.css(css)))[0], WAIT, `no ${css}`);
const button = (label, root = app.driver) =>
  app.driver.wait(async () => (await root.findElements(By.xpath(`.//button[normalize-space(.)=${JSON.stringify(label)}]`)))[0], WAIT, `no button ${label}`);
// Select all and delete, then type: in one call the chord's Control would still be held for the text.
const replaceText = async (el, text) => {
  await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await el.sendKeys(text);
};
const waitFor = (fn, what) => app.driver.wait(async () => { try { return await fn(); } catch { return false; } }, WAIT, what);
const strategy = () => ipcOk('get_global_config').memory_strategy;
// What is in view (innerText leaves out a closed <details>), and the whole text, folds included.
const inView = (el) => app.driver.executeScript('return arguments[0].innerText', el);
const textOf = (el) => app.driver.executeScript('return arguments[0].textContent', el);

// `focus` is the element the pictures are to show.
async function shots(name, focus) {
  const dir = process.env.VEXALO_E2E_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  for (const [w, h] of [[1200, 800], [900, 600]]) {
    await app.driver.manage().window().setRect({ width: w, height: h });
    await app.driver.sleep(300);  // the relayout after a resize, for the picture only
    if (focus) await app.driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', focus);
    fs.writeFileSync(path.join(dir, `${name}-${w}x${h}.png`), await app.driver.takeScreenshot(), 'base64');
  }
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
}

test('memory and context: a number field is emptied, typed key by key and edited with Backspace; the store holds what was typed', async () => {
  await open('memory');
  const chars = await find('[id="mem-单条记忆最大字符数"]');
  await app.driver.wait(until.elementIsEnabled(chars), WAIT);
  await chars.click();
  await chars.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  assert.equal(await chars.getAttribute('value'), '');
  await chars.sendKeys('800');
  await waitFor(() => strategy().max_entry_content_chars === 800, 'typing 800 did not store 800');
  assert.equal(await chars.getAttribute('value'), '800');
  // Backspace takes a digit off: 80 is below the range, so the store holds its floor while the
  // field keeps the text being typed; the next digit makes it 805.
  await chars.sendKeys(Key.BACK_SPACE);
  assert.equal(await chars.getAttribute('value'), '80');
  await waitFor(() => strategy().max_entry_content_chars === 100, '80 was not stored as the floor 100');
  assert.equal(await chars.getAttribute('value'), '80');
  await chars.sendKeys('5');
  await waitFor(() => strategy().max_entry_content_chars === 805, 'typing on after Backspace did not store 805');

  // A decimal field takes the point and the digits after it.
  const threshold = await find('[id="mem-相关性阈值"]');
  await threshold.click();
  await replaceText(threshold, '1.3');
  await waitFor(() => strategy().relevance_threshold === 1.3, `typing 1.3 did not store 1.3: ${JSON.stringify(strategy())}`);
  assert.equal(await threshold.getAttribute('value'), '1.3');
  await shots('memory', threshold);
});

test('scheduled tasks: the on/off switch stores the task at once, with its notice', async () => {
  await open('scheduled-tasks');
  const card = await app.driver.wait(until.elementLocated(By.xpath('//div[@data-testid="scheduled-task"][.//h3[normalize-space(.)="开关测试任务"]]')), WAIT);
  const toggle = await find(`button[role="switch"][aria-label="task-${taskId}-启用"]`, card);
  await watchNotices(app.driver);
  await toggle.click();
  await waitFor(() => ipcOk('list_scheduled_tasks_cmd').find((t) => t.id === taskId).enabled === false, 'the switch did not store the task off');
  await waitFor(async () => /已停用/.test(await card.getText()), 'the card did not read 已停用');
  await noticeShown(app.driver, /定时任务已停用/);
  assert.equal(await toggle.getAttribute('aria-checked'), 'false');
  await shots('scheduled-tasks', toggle);
  await toggle.click();
  await waitFor(() => ipcOk('list_scheduled_tasks_cmd').find((t) => t.id === taskId).enabled === true, 'the switch did not store the task on');
  const stored = ipcOk('list_scheduled_tasks_cmd').find((t) => t.id === taskId);
  assert.equal(stored.prompt, '汇报进度');
  assert.equal(stored.cron, '0 9 * * 1-5');
});

test('providers: a refused connection reads as such in Chinese, with the library\'s text in the folded detail', async () => {
  await open('providers');
  const card = await find(`.provider-card[data-provider-id="${providerId}"]`);
  await (await button('连通性测试', card)).click();
  const explained = await find('.test-result .error-explain', card);
  await waitFor(async () => (await explained.getText()).length > 0, 'no explanation');
  assert.match(await (await find('.error-explain-line', explained)).getText(), /^无法连接到 127\.0\.0\.1:9（连接被拒绝）：请检查服务地址、端口或网络代理设置$/);
  const detail = await find('details', explained);
  assert.equal(await detail.getAttribute('open'), null);
  assert.doesNotMatch(await inView(explained), /Couldn't connect/);
  assert.match(await textOf(detail), /Failed to connect to 127\.0\.0\.1 port 9 after \d+ ms: Couldn't connect to server/);
  await shots('providers-test', card);
});

test('remote relay: an onboarding to an unknown host names the host and keeps the explanation under the button', async () => {
  await open('remote');
  // The form is filled from the stored configuration once it is read.
  const state = await find('[data-testid="relay-state"]');
  await waitFor(async () => /未启动/.test(await state.getText()), 'the relay state was not read');
  const base = await find('#relay-base');
  await base.findElement(By.xpath('.//option[normalize-space(.)="自定义域名"]')).click();
  const custom = await find('#relay-custom');
  await replaceText(custom, 'https://open.nosuch.invalid');
  await (await find('#relay-app-id')).sendKeys('cli_e2e_app');
  await (await find('#relay-secret')).sendKeys('e2e-app-secret');
  await (await button('校验并接入')).click();
  const block = await find('[data-testid="relay-onboard-error"]');
  await waitFor(async () => /找不到主机/.test(await block.getText()), 'no explanation of the unknown host');
  assert.match(await block.getText(), /找不到主机 open\.nosuch\.invalid（域名无法解析）：请检查服务地址是否拼写正确/);
  assert.match(await textOf(await find('details', block)), /Could not resolve host: open\.nosuch\.invalid/);
  await shots('remote-onboard', block);
});

test('speech output: a test without credentials names each vendor once by its label and the missing fields by their form labels', async () => {
  await open('tts');
  await (await button('语音试播')).click();
  const result = await find('[data-testid="tts-test-result"]');
  await waitFor(async () => /阿里云：/.test(await result.getText()), 'no vendor lines');
  const shown = await inView(result);
  assert.match(shown, /^语音合成失败\n/);
  assert.match(shown, /阿里云：缺少 AccessKey ID、AccessKey Secret、App Key/);
  assert.match(shown, /请在下方对应服务商卡片中填写缺少的认证信息后重试/);
  // No internal ids or key names in view, and no list twice; all of it is in the fold.
  assert.doesNotMatch(shown, /aliyun#1|access_key_id/);
  assert.equal(shown.split('阿里云').length - 1, 1, shown);
  assert.match(await textOf(await find('details', result)), /aliyun#1: 缺少认证字段: access_key_id, access_key_secret, app_key/);
  await shots('tts-test', result);
});

test('speech input: a connection test to a closed port explains the refusal, the WebSocket client\'s text folded', async () => {
  await open('asr');
  const card = await app.driver.wait(until.elementLocated(By.xpath('//div[@data-testid="asr-provider"][contains(., "无人应答识别")]')), WAIT);
  await (await button('连接测试', card)).click();
  const explained = await find('.test-result .error-explain', card);
  await waitFor(async () => /无法连接到/.test(await explained.getText()), 'no explanation');
  assert.equal(await inView(await find('.error-explain-line', explained)), '无法连接到 127.0.0.1:9（连接被拒绝）：请检查服务地址、端口或网络代理设置');
  assert.doesNotMatch(await inView(explained), /Connection refused/);
  assert.match(await textOf(await find('details', explained)), /WebSocket 连接失败: 连接 127\.0\.0\.1:9 失败: Connection refused/);
  await shots('asr-test', card);
});

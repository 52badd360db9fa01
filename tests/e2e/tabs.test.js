// The settings tabs over the memory, scheduler, relay and speech commands, in the real window against
// the real back end: what vexalo-ipc stored beforehand is listed, one change made in the tab is then
// read back through vexalo-ipc (a second process on the same HOME). The relay onboarding checks its
// credentials against a loopback fake of the open platform (the endpoint call and the WebSocket
// handshake). Each tab is also captured at 1200×800 into $VEXALO_E2E_SHOTS when that is set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { binDir, freshHome, launch } from './rig.js';

const WAIT = 20000;
const TASKS = 400;
const home = freshHome();
let app;
let platform;
let platformUrl;
const endpointCalls = [];
let upgrades = 0;

// vexalo-ipc on the window's HOME: the envelope of one command.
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

// The open platform's two steps of a connection check: the endpoint call answers a ws:// address on
// the same loopback server, whose upgrade is accepted (the check hangs up right after).
function startPlatformFake() {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method === 'POST' && req.url === '/callback/ws/endpoint') {
        endpointCalls.push(JSON.parse(body || '{}'));
        const { port } = server.address();
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ code: 0, msg: 'ok', data: { URL: `ws://127.0.0.1:${port}/ws?device_id=e2e-device&service_id=7` } }));
        return;
      }
      res.writeHead(404);
      res.end();
    });
  });
  server.on('upgrade', (req, socket) => {
    upgrades += 1;
    const accept = crypto.createHash('sha1').update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.on('error', () => {});
    socket.on('data', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  platform = await startPlatformFake();
  platformUrl = `http://127.0.0.1:${platform.address().port}`;
  // What the tabs must list, stored before the window starts.
  ipcOk('create_memory_entry_cmd', { req: { title: '端到端记忆条目', content: '窗口里应当能看到这条记忆的正文', source: 'manual', memory_type: 'semantic', scope: 'global', tags: ['e2e'] } });
  ipcOk('create_scheduled_task_cmd', { req: { title: '端到端定时任务', cron: '30 8 * * 1-5', prompt: '总结今天的待办', mode: 'chat', enabled: true } });
  ipcOk('upsert_asr_provider_cmd', { req: { name: '端到端识别', vendor: 'tencent', supported_modes: ['realtime'], auth: { app_id: '1250001', secret_id: 'AKID-e2e-0001', secret_key: 'SK-e2e-secret-0001' }, endpoints: { realtime: 'wss://asr.example.test/rt' } } });
  // Enough stored sessions for the task tab to draw only the rows in view.
  const sessions = path.join(home, '.vexalo', 'work', 'sessions');
  for (let i = 0; i < TASKS; i++) {
    const id = `e2e-task-${String(i).padStart(4, '0')}`;
    const at = new Date(Date.parse('2026-01-01T00:00:00Z') + i * 60000).toISOString();
    fs.mkdirSync(path.join(sessions, id), { recursive: true });
    fs.writeFileSync(path.join(sessions, id, 'state.json'), JSON.stringify({ id, title: `端到端任务 ${i}`, state: 'completed', created_at: at, updated_at: at, project_path: `/srv/e2e/${i}` }));
    fs.writeFileSync(path.join(sessions, id, 'messages.jsonl'), JSON.stringify({ role: 'user', content: `第 ${i} 个任务`, timestamp: at }) + '\n');
  }
  // The platform's base address points at the local fake: only then may its loopback ws:// stream be
  // used (a loopback address typed into the settings alone is not enough).
  app = await launch({ home, env: { VEXALO_FEISHU_OPEN_BASE_URL: platformUrl } });
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
});
after(async () => {
  await app?.stop();
  platform?.close();
});

const open = async (tab) => {
  await app.driver.get(`app://localhost/settings?tab=${tab}`);
  await app.driver.wait(() => app.driver.executeScript('return !!window.__VEXALO_IPC__'), WAIT);
};
const find = (css, root = app.driver) => app.driver.wait(async () => (await root.findElements(By.css(css)))[0], WAIT, `no ${css}`);
const findText = (text) => app.driver.wait(until.elementLocated(By.xpath(`//body[contains(., ${JSON.stringify(text)})]`)), WAIT, `no text ${text}`);
const button = (label, root = app.driver) =>
  app.driver.wait(async () => (await root.findElements(By.xpath(`.//button[normalize-space(.)=${JSON.stringify(label)}]`)))[0], WAIT, `no button ${label}`);
const replaceText = async (el, text) => {
  await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await el.sendKeys(...[text].flat());
};
const waitFor = (fn, what) => app.driver.wait(async () => { try { return await fn(); } catch { return false; } }, WAIT, what);

// The page's own width must not grow past the window (no sideways scrolling of the settings panel),
// and no text box spills out of its card.
async function layoutProblems() {
  return app.driver.executeScript(`
    const out = [];
    const panel = document.querySelector('.settings-panel');
    if (panel && panel.scrollWidth > panel.clientWidth + 1) out.push('settings panel scrolls sideways: ' + panel.scrollWidth + ' > ' + panel.clientWidth);
    for (const card of document.querySelectorAll('.settings-card')) {
      const c = card.getBoundingClientRect();
      for (const el of card.querySelectorAll('input, textarea, select, button')) {
        const r = el.getBoundingClientRect();
        if (r.width > 0 && r.right > c.right + 1) out.push((el.id || el.getAttribute('aria-label') || el.textContent).slice(0, 40) + ' spills out of its card');
      }
    }
    return out;`);
}

async function shot(name) {
  assert.deepEqual(await layoutProblems(), []);
  const dir = process.env.VEXALO_E2E_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${name}.png`), await app.driver.takeScreenshot(), 'base64');
}

test('tasks: of 400 stored sessions only the rows in view are drawn, and scrolling or a search reaches any of them', async () => {
  await open('tasks');
  const order = [];
  // The stored ones, in the listed order (the window may have added its own chat's session).
  for (let cursor = 0; cursor < TASKS + 100; cursor += 100) order.push(...ipcOk('list_sessions', { limit: 100, cursor }).map((r) => r.id).filter((id) => id.startsWith('e2e-task-')));
  const total = () => app.driver.executeScript(`return document.querySelector('[data-testid="task-counts"] .stat-cell-value')?.textContent`);
  await waitFor(async () => Number(await total()) >= TASKS, 'the task tab did not list every session');
  const drawn = () => app.driver.executeScript(`return [...document.querySelectorAll('.task-row')].map((r) => r.dataset.sessionId).filter((id) => id.startsWith('e2e-task-'))`);
  const top = await drawn();
  assert.deepEqual(top, order.slice(0, top.length));
  assert.ok(top.length > 5 && top.length < 60, `${top.length} rows drawn`);
  await shot('tasks');
  // To the end of the list: its last rows, in order, and the panel's height stays the whole list's.
  await app.driver.executeScript(`const p = document.querySelector('.settings-panel'); p.scrollTop = p.scrollHeight;`);
  await waitFor(async () => (await drawn()).at(-1) === order.at(-1), 'the last session was not drawn at the end of the list');
  const end = await drawn();
  assert.deepEqual(end, order.slice(order.length - end.length));
  assert.ok(end.length < 60, `${end.length} rows drawn`);
  const last = await find(`.task-row[data-session-id="${order.at(-1)}"]`);
  assert.ok(await last.isDisplayed());
  await app.driver.manage().window().setRect({ width: 900, height: 600 });
  await waitFor(async () => (await app.driver.executeScript('return window.innerWidth')) <= 900, 'the window did not narrow');
  await app.driver.executeScript(`const p = document.querySelector('.settings-panel'); p.scrollTop = 0;`);
  await waitFor(async () => (await drawn())[0] === order[0], 'the first session was not drawn at the top');
  assert.equal(await app.driver.executeScript(`return document.querySelector('.settings-panel').scrollTop`), 0);
  await shot('tasks-900');
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  // A search from far down the list shows its match at the top.
  await app.driver.executeScript(`const p = document.querySelector('.settings-panel'); p.scrollTop = p.scrollHeight / 2;`);
  const search = await find('input[aria-label="搜索任务"]');
  await search.sendKeys('端到端任务 123');
  await waitFor(async () => JSON.stringify(await drawn()) === JSON.stringify(['e2e-task-0123']), 'the search did not show its one match');
  await (await button('查看任务档案', await find('.task-row[data-session-id="e2e-task-0123"]'))).click();
  await findText('第 123 个任务');
});

test('memory and context: the stored entry is listed, and a chosen preset is what the configuration then holds', async () => {
  await open('memory');
  const card = await app.driver.wait(until.elementLocated(By.xpath('//div[@data-testid="memory-card"][contains(., "端到端记忆条目")]')), WAIT);
  assert.match(await card.getText(), /窗口里应当能看到这条记忆的正文/);
  await shot('memory');
  const focused = await app.driver.wait(until.elementLocated(By.xpath('//button[contains(@class, "memory-preset")][contains(., "（强聚焦）")]')), WAIT);
  await focused.click();
  await waitFor(() => ipcOk('get_global_config').memory_strategy.max_prompt_entries === 6, 'the preset did not reach the configuration');
  const s = ipcOk('get_global_config').memory_strategy;
  assert.equal(s.relevance_threshold, 1.22);
  assert.equal(s.max_prompt_chars, 1400);
  assert.match(await (await find('[data-testid="memory-current-mode"]')).getText(), /只看当前任务（强聚焦）/);
});

test('scheduled tasks: the stored task opens as workdays at 08:30, and an edited title is saved', async () => {
  await open('scheduled-tasks');
  const card = await app.driver.wait(until.elementLocated(By.xpath('//div[@data-testid="scheduled-task"][.//h3[normalize-space(.)="端到端定时任务"]]')), WAIT);
  const id = ipcOk('list_scheduled_tasks_cmd')[0].id;
  assert.match(await (await find(`[data-testid="task-${id}-describe"]`)).getText(), /30 8 \* \* 1-5/);
  await shot('scheduled-tasks');
  await replaceText(await find(`#task-${id}-title`), '端到端定时任务（已改）');
  await (await button('保存', card)).click();
  await waitFor(() => ipcOk('list_scheduled_tasks_cmd')[0].title === '端到端定时任务（已改）', 'the edited title was not stored');
  const task = ipcOk('list_scheduled_tasks_cmd')[0];
  assert.equal(task.cron, '30 8 * * 1-5');
  assert.equal(task.prompt, '总结今天的待办');
});

test('remote relay: the state reads not started, and onboarding stores the app and the sender allow-list', async () => {
  await open('remote');
  const state = await find('[data-testid="relay-state"]');
  await app.driver.wait(async () => /未启动/.test(await state.getText()), WAIT);
  assert.match(await state.getText(), /未连接/);
  await shot('remote');
  const base = await find('#relay-base');
  await base.findElement(By.xpath('.//option[normalize-space(.)="自定义域名"]')).click();
  await replaceText(await find('#relay-custom'), platformUrl);
  await replaceText(await find('#relay-app-id'), 'cli_e2e_app');
  await replaceText(await find('#relay-secret'), 'e2e-app-secret');
  await replaceText(await find('#relay-allowed'), ['ou_alice', Key.ENTER, 'ou_bob', Key.ENTER, 'ou_alice']);
  await (await button('校验并接入')).click();
  const receipt = await find('[data-testid="relay-receipt"]');
  assert.match(await receipt.getText(), /状态：成功/);
  assert.match(await receipt.getText(), /连接 ID：e2e-device/);
  assert.deepEqual(endpointCalls.at(-1), { AppID: 'cli_e2e_app', AppSecret: 'e2e-app-secret' });
  assert.ok(upgrades >= 1);
  const stored = ipcOk('get_feishu_websocket_config');
  assert.equal(stored.app_id, 'cli_e2e_app');
  assert.equal(stored.open_base_url, platformUrl);
  assert.deepEqual(stored.allowed_sender_ids, ['ou_alice', 'ou_bob']);
  assert.ok(!JSON.stringify(stored).includes('e2e-app-secret'), 'the secret came back in the clear');
});

test('speech input: the stored provider is listed, a renamed provider saves itself and keeps its credentials', async () => {
  await open('asr');
  const card = await app.driver.wait(until.elementLocated(By.xpath('//div[@data-testid="asr-provider"][contains(., "端到端识别")]')), WAIT);
  assert.match(await card.getText(), /认证状态：已完成/);
  assert.match(await card.getText(), /腾讯云/);
  const id = ipcOk('get_asr_settings').providers[0].id;
  await (await find(`button[aria-label="编辑 端到端识别"]`)).click();
  const form = await find('[data-testid="asr-form"]');
  assert.equal(await (await find('#asr-form-auth-secret_key', form)).getAttribute('value'), '');
  await shot('asr');
  await replaceText(await find('#asr-form-name', form), '端到端识别（已改）');
  await waitFor(() => ipcOk('get_asr_settings').providers[0].name === '端到端识别（已改）', 'the renamed provider was not saved');
  const p = ipcOk('get_asr_settings').providers[0];
  assert.equal(p.id, id);
  assert.deepEqual(Object.keys(p.auth).sort(), ['app_id', 'secret_id', 'secret_key']);
  assert.equal(p.configured, true);
  assert.equal(ipcOk('validate_asr_provider_cmd', { req: { provider_id: id, mode: 'realtime' } }).missing_fields.length, 0);
  await (await button('关闭', form)).click();
  await app.driver.wait(until.stalenessOf(form), WAIT);
  await findText('端到端识别（已改）');
});

test('speech output: the vendors are listed, and an edited sample rate is stored', async () => {
  await open('tts');
  const card = await find('[data-testid="tts-provider"]');
  await shot('tts');
  const rate = await find('input[id$="-rate"]', card);
  const pid = (await rate.getAttribute('id')).replace(/^tts-/, '').replace(/-rate$/, '');
  await replaceText(rate, '22050');
  await waitFor(() => ipcOk('get_tts_settings').providers.find((p) => p.id === pid)?.sample_rate === 22050, 'the sample rate was not stored');
});

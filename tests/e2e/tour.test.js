// One tour of the finished program in the real window, from a fresh home, the way a new user goes:
// the first-entry guide, a provider added and bound as general, a streamed answer, an agent turn with
// an approval, a Python run through the code tool, a memory entry that reaches the next model
// request, a scheduled task run now, the Feishu relay answering a listed sender, a speech test, and
// the usage tab. Every outside service is
// a loopback fake: the model (fake_provider.js), the Feishu open platform and its long connection
// (fake_feishu.js), Baidu speech (fake_speech.js) and the public price list. The steps build on one
// another and run in order in one window. A screenshot of each step goes to out/tour/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key, until } from 'selenium-webdriver';
import { launch, invoke, noticeShown, watchNotices } from './rig.js';
import { startFakeProvider, text, toolCall } from './fake_provider.js';
import { startFakeFeishu, header, TENANT_TOKEN } from './fake_feishu.js';
import { startFakeBaiduSpeech, BAIDU_TOKEN } from './fake_speech.js';

const WAIT = 20000;
const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.VEXALO_E2E_OUT ?? path.join(here, 'out', 'tour');

let app;
let provider;
let feishu;
let speech;
let prices;

// The public price list: an empty one, so usage costs stay unmatched and nothing leaves the machine.
async function startFakePrices() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ data: [] }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}

before(async () => {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  provider = await startFakeProvider();
  feishu = await startFakeFeishu();
  speech = await startFakeBaiduSpeech();
  prices = await startFakePrices();
  app = await launch({ env: {
    VEXALO_FEISHU_OPEN_BASE_URL: feishu.baseUrl,
    VEXALO_BAIDU_OAUTH_BASE_URL: speech.baseUrl,
    VEXALO_BAIDU_TTS_BASE_URL: speech.baseUrl,
    VEXALO_OPENROUTER_BASE_URL: prices.baseUrl,
  } });
});
after(async () => {
  await app?.stop();
  await Promise.all([provider?.close(), feishu?.close(), speech?.close(), prices?.close()]);
});

const driver = () => app.driver;
const find = (css, root = null) => (root
  ? driver().wait(async () => (await root.findElements(By.css(css)))[0], WAIT, `no ${css}`)
  : driver().wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`));
const button = (label, root = null) => {
  const xpath = `.//button[normalize-space(.)=${JSON.stringify(label)}]`;
  return driver().wait(async () => (await (root ?? driver()).findElements(By.xpath(root ? xpath : xpath.slice(1))))[0],
    WAIT, `no button ${label}`);
};
const page = (script, ...args) => driver().executeScript(script, ...args);
const press = (el) => page('arguments[0].click()', el);
const waitFor = (what, fn, ms = WAIT) => driver().wait(async () => (await fn()) || false, ms, what);
const notice = (textWanted) => noticeShown(driver(), (t) => t.includes(textWanted), WAIT);
// Types into a field found by its id, replacing what it holds.
async function fill(id, value) {
  const el = await find(`#${id}`);
  await el.clear();
  await el.sendKeys(value);
  return el;
}
// Scrolls `el` (when given) into the middle of the view first, so the shot shows what the step did.
async function shot(name, el = null) {
  if (el) await page("arguments[0].scrollIntoView({ block: 'center' })", el);
  // What the DOM holds is on screen only after the next paints (and smooth scrolling settles).
  await driver().executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, arguments[0])));`, el ? 400 : 150);
  const png = await driver().takeScreenshot();
  fs.writeFileSync(path.join(outDir, `${name}.png`), Buffer.from(png, 'base64'));
}
async function openSettings(tabId) {
  if (!(await page("return location.pathname === '/settings'"))) {
    // The sidebar's way into the settings opens the characters tab first.
    await (await button('管理聊天对象')).click();
    await find('.settings-view[data-tab="characters"]');
  }
  await (await find(`.settings-tab[data-tab-id="${tabId}"]`)).click();
  await find(`.settings-view[data-tab="${tabId}"]`);
  await watchNotices(driver());
}
async function backToChat() {
  await (await find('.settings-back')).click();
  await find('.composer textarea');
}

const bubbles = () => page(`return [...document.querySelectorAll('.message-list .message')]
  .filter((m) => m.dataset.messageId !== 'welcome')
  .map((m) => ({ role: m.classList.contains('is-user') ? 'user' : 'assistant',
                 status: [...m.classList].find((c) => c.startsWith('is-') && !/is-(user|assistant)/.test(c)),
                 text: [...m.querySelectorAll('.bubble .markdown')].map((d) => d.innerText.trim()).join('\\n') }))`);
const lastAssistant = async () => (await bubbles()).filter((b) => b.role === 'assistant').at(-1);
const answerDone = () => waitFor('the answer to finish', async () => {
  const a = await lastAssistant();
  return a && a.status !== 'is-sending' && (await page("return !document.querySelector('.composer-actions .btn:not(.btn-primary)')")) ? a : null;
});
async function send(message) {
  const area = await find('.composer textarea');
  await driver().wait(until.elementIsEnabled(area), WAIT, 'the composer is disabled');
  await area.sendKeys(message, Key.ENTER);
  await waitFor('the user bubble', async () => (await bubbles()).some((b) => b.role === 'user' && b.text === message));
}
const systemText = (round) => round.body.messages.filter((m) => m.role === 'system')
  .map((m) => (typeof m.content === 'string' ? m.content : JSON.stringify(m.content))).join('\n');

test('1. the first-entry guide takes the risk note, then the approval preset', async () => {
  const guide = await find('[role="dialog"][aria-label="首次配置引导"]');
  await shot('01-guide-step1');
  const next = await button('下一步', guide);
  assert.equal(await next.isEnabled(), false, 'the next step waits for the risk note');
  await (await guide.findElement(By.xpath('.//label[contains(., "我已理解以上风险边界")]/input'))).click();
  await next.click();
  await find('.guide-presets', guide);
  assert.ok((await guide.findElements(By.css('.guide-preset.is-selected'))).length === 1);
  await shot('02-guide-step2');
  await (await guide.findElement(By.xpath('.//label[contains(., "下次不再提示")]/input'))).click();
  await (await button('保存并进入', guide)).click();
  await driver().wait(until.stalenessOf(guide), WAIT, 'the guide stayed open');
  assert.equal(await page("return localStorage.getItem('vexalo.chat.first_entry_approval_setup.v1')"), '1');
  // Without a general model the composer says so and stays closed.
  await find('.composer-warning');
  await shot('03-chat-without-model');
});

test('2. a provider added in the settings becomes the general model and opens the composer', async () => {
  await (await button('前往设置')).click();
  await find('.settings-view[data-tab="roles"]');
  await openSettings('providers');
  await (await button('接入供应商')).click();
  const form = await find('.provider-add-form');
  const field = (label) => form.findElement(By.css(`[aria-label="${label}"]`));
  await (await field('供应商名称')).sendKeys('本地模型');
  await (await field('API Key')).sendKeys('sk-e2e-tour-0123');
  await (await field('Base URL')).sendKeys(provider.baseUrl);
  await (await field('模型 ID')).sendKeys('fake-model,');
  await shot('04-provider-form');
  await (await button('添加')).click();
  // The first provider takes the empty General role, and says so.
  await notice('供应商已接好线，已设为 General 角色（模型 fake-model），可以开始对话了');

  await openSettings('roles');
  const general = await find('.role-card[data-role="general"]');
  await waitFor('general configured', async () => (await general.getText()).includes('已配置'));
  await shot('05-general-bound');
  await backToChat();
  await driver().wait(until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
});

test('3. a chat turn streams its answer into the bubble', async () => {
  provider.reset();
  provider.script(text(['你好，', '我是本地', '模型。'], { delayMs: 30 }));
  await send('你好');
  const done = await answerDone();
  assert.equal(done.text, '你好，我是本地模型。');
  assert.equal(done.status, 'is-done');
  const [round] = provider.rounds();
  assert.equal(round.headers.authorization, 'Bearer sk-e2e-tour-0123');
  assert.equal(round.body.model, 'fake-model');
  assert.deepEqual(round.body.messages.at(-1), { role: 'user', content: '你好' });
  await shot('06-streamed-answer');
});

test('4. an agent turn: the command waits for approval, runs once allowed, and its output reaches the model', async () => {
  provider.reset();
  provider.script(toolCall('run_command', { command: 'echo tour-approved' }), text('命令已执行完毕。'));
  await send('帮我运行一条命令');
  const card = await find('.tool-card[data-tool="run_command"][data-status="pending"]');
  assert.match(await card.getText(), /echo tour-approved/);
  await shot('07-approval-card', card);
  await press(await button('允许', card));
  await waitFor('the command to end', async () => !['pending', 'executing'].includes(await card.getAttribute('data-status')));
  assert.equal(await card.getAttribute('data-status'), 'done', await card.getText());
  const done = await answerDone();
  assert.match(done.text, /命令已执行完毕。/);
  await provider.waitForRounds(2);
  const toolMessage = provider.rounds()[1].body.messages.find((m) => m.role === 'tool');
  assert.match(toolMessage.content, /tour-approved/);
  await shot('08-approval-done');
});

test('4b. an agent turn whose code tool runs Python in the page answers 45', async () => {
  // The first run loads the bundled runtime into the page's worker; a loaded machine needs its time,
  // and the back end's wait for the answer must cover it.
  const limit = await invoke(driver(), 'update_global_config', { req: { sandbox_timeout_secs: 180 } });
  assert.equal(limit.ok, true, limit.error);
  provider.reset();
  provider.script(toolCall('execute_code', { language: 'python', code: 'print(sum(range(10)))' }), text('结果是 45。'));
  await send('用 Python 算一下 0 到 9 的和');
  const card = await find('.tool-card[data-tool="execute_code"]');
  await waitFor('the code run to end', async () => {
    const status = await card.getAttribute('data-status');
    if (status === 'pending') {
      const allow = await card.findElements(By.xpath('.//button[normalize-space(.)="允许"]'));
      if (allow.length) await press(allow[0]);
    }
    return !['pending', 'executing'].includes(status);
  }, 180000);
  assert.equal(await card.getAttribute('data-status'), 'done', await card.getText());
  await provider.waitForRounds(2);
  const toolOutput = JSON.parse(provider.rounds()[1].body.messages.find((m) => m.role === 'tool').content);
  assert.equal(toolOutput.stdout, '45');
  assert.equal(toolOutput.exit_code, 0);
  const done = await answerDone();
  assert.match(done.text, /结果是 45。/);
  if ((await card.findElement(By.css('.tool-card-head')).getAttribute('aria-expanded')) !== 'true') {
    await press(await card.findElement(By.css('.tool-card-head')));
  }
  await shot('08b-python-run', card);
});

test('5. a memory entry made in the settings is injected into the next model request', async () => {
  await openSettings('memory_context');
  await fill('new-title', '周报格式偏好');
  await fill('new-content', '周报一律用三段式：本周完成、下周计划、风险。');
  await fill('new-tags', '周报, 格式');
  await (await button('新增记忆')).click();
  await notice('记忆已新增');
  const memoryCard = await waitFor('the new card', async () => page(
    "return [...document.querySelectorAll('[data-testid=memory-card]')].find((c) => c.textContent.includes('周报格式偏好')) ?? null"));
  await shot('09-memory-created', memoryCard);
  await backToChat();

  provider.reset();
  provider.script(text('好的，按三段式写。'));
  await send('帮我写这周的周报，格式按老规矩');
  await answerDone();
  const [round] = provider.rounds();
  const system = systemText(round);
  assert.match(system, /结构化记忆/);
  assert.match(system, /周报格式偏好：周报一律用三段式：本周完成、下周计划、风险。/);
  await shot('10-memory-used');
});

test('6. a scheduled task created in the settings runs now and asks the model its message', async () => {
  await openSettings('scheduled_tasks');
  await fill('new-task-title', '每日站会摘要');
  await fill('new-task-prompt', '请总结今天的站会要点');
  await (await button('新增任务')).click();
  await notice('定时任务已创建');
  const card = await find('[data-testid="scheduled-task"]');
  await waitFor('the card titled', async () => (await page("return arguments[0].querySelector('h3').textContent", card)) === '每日站会摘要');
  await shot('11-task-created', card);

  provider.reset();
  provider.script(text('站会要点：一切顺利。'));
  await press(await button('立即执行一次', card));
  await waitFor('the run to finish', async () => {
    const status = await (await find('[data-testid="run-status"]', card)).getText();
    return !/执行中/.test(status) && (await button('立即执行一次', card).then((b) => b.isEnabled()));
  }, 60000);
  const asked = provider.requests.filter((r) => JSON.stringify(r.body?.messages ?? []).includes('请总结今天的站会要点'));
  assert.equal(asked.length, 1, JSON.stringify(provider.requests.map((r) => r.body?.messages?.at(-1))));
  const tasks = await invoke(driver(), 'list_scheduled_tasks_cmd');
  assert.equal(tasks.ok, true, tasks.error);
  assert.equal(tasks.data[0].last_run_status, 'success', JSON.stringify(tasks.data[0]));
  await shot('12-task-run', card);
});

test('7. the Feishu relay: onboarded and started in the settings, a listed sender gets the answer', async () => {
  await openSettings('remote');
  const base = await find('#relay-base');
  await (await base.findElement(By.css('option[value="custom"]'))).click();
  await fill('relay-custom', feishu.baseUrl);
  await fill('relay-app-id', 'cli_e2e');
  await fill('relay-secret', 'sec-e2e-9f');
  await fill('relay-allowed', 'ou_owner');
  await shot('13-relay-form');
  await (await button('校验并接入')).click();
  await find('[data-testid="relay-receipt"]');
  assert.match(await (await find('[data-testid="relay-receipt"]')).getText(), /状态：成功/);
  const endpoint = feishu.requests.find((r) => r.url === '/callback/ws/endpoint');
  assert.deepEqual(endpoint.body, { AppID: 'cli_e2e', AppSecret: 'sec-e2e-9f' });

  await (await button('启动远程处理')).click();
  const state = await find('[data-testid="relay-state"]');
  await waitFor('the relay running and connected', async () => /运行中/.test(await state.getText()) && /已连上/.test(await state.getText()));
  await feishu.until('the connection', () => feishu.connected());

  provider.reset();
  provider.script(text('你好，我在。'));
  const seq = feishu.push({ messageId: 'om_tour_1', text: '在吗？', sender: 'ou_owner' });
  await feishu.until('the reply POST', () => feishu.replies().length === 1);
  const reply = feishu.replies()[0];
  assert.equal(reply.url, '/open-apis/im/v1/messages/om_tour_1/reply');
  assert.equal(reply.headers.authorization, `Bearer ${TENANT_TOKEN}`);
  assert.equal(reply.body.msg_type, 'text');
  assert.deepEqual(JSON.parse(reply.body.content), { text: '你好，我在。' });
  assert.deepEqual(provider.rounds().at(-1).body.messages.at(-1).content.includes('在吗？'), true);
  await feishu.until('the ack', () => feishu.acks().some((f) => f.seqId === seq));
  const ack = feishu.acks().find((f) => f.seqId === seq);
  assert.equal(JSON.parse(ack.payload).code, 200);
  assert.ok(header(ack, 'biz_rt') !== undefined);
  await waitFor('the state to count the message', async () => /已处理 1 条/.test(await state.getText()));
  await shot('14-relay-answered', state);
  await (await button('停止', state)).click();
  await waitFor('the relay stopped', async () => /未启动/.test(await state.getText()));

  // The log shows the statuses in Chinese, in columns that line up from row to row.
  const list = await find('[data-testid="relay-log-list"]');
  await waitFor('log rows', async () => (await list.findElements(By.css('.relay-log-row'))).length >= 2);
  const columns = await page(`return [...arguments[0].querySelectorAll('.relay-log-row')].map((row) =>
    [...row.children].slice(0, 5).map((c) => Math.round(c.getBoundingClientRect().left)));`, list);
  for (const row of columns) assert.deepEqual(row, columns[0], JSON.stringify(columns));
  const statuses = await page(`return [...arguments[0].querySelectorAll('.relay-log-row')].map((row) => row.children[3].textContent);`, list);
  assert.ok(statuses.includes('已回复'), JSON.stringify(statuses));
  assert.ok(statuses.every((t) => !/^[a-z_]+$/.test(t)), JSON.stringify(statuses));
  await shot('14b-relay-log', list);
});

test('8. a speech test plays the audio the speech service streamed', async () => {
  await openSettings('tts');
  // Counts what the page hands to the audio element, and whether the element played it.
  await page(`window.__tourAudio = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      const entry = { src: this.src, played: false, error: null };
      window.__tourAudio.push(entry);
      return play.call(this).then(() => { entry.played = true; }, async (e) => {
        let blob = null;
        try { const b = await (await fetch(this.src)).blob(); blob = { size: b.size, type: b.type }; } catch (x) { blob = String(x); }
        entry.error = String(e) + ' media=' + JSON.stringify({ code: this.error && this.error.code, message: this.error && this.error.message, blob });
        throw e;
      });
    };`);
  await fill('tts-baidu-cred-api_key', 'K-e2e-baidu');
  await fill('tts-baidu-cred-secret_key', 'S-e2e-baidu');
  // Saved by the tab on its own after a pause; the card says which fields are stored.
  const card = await driver().wait(async () => {
    for (const c of await driver().findElements(By.css('[data-testid="tts-provider"]'))) {
      if ((await c.findElements(By.css('#tts-baidu-endpoint'))).length) return c;
    }
    return null;
  }, WAIT, 'no Baidu card');
  await waitFor('the credentials saved', async () => /已配置字段：.*API Key.*Secret Key|已配置字段：.*Secret Key.*API Key/.test(await card.getText()));
  const makeDefault = await card.findElement(By.xpath('.//button[normalize-space(.)="设为默认"]')).catch(() => null);
  if (makeDefault) {
    await makeDefault.click();
    await notice('默认语音播报服务商已切换');
  }
  await fill('tts-test-text', '你好，这是一次试播。');
  await (await button('语音试播')).click();
  const result = await find('[data-testid="tts-test-result"]');
  await waitFor('the playback to end', async () => (await page('return window.__tourAudio.length')) > 0
    && (await page('return window.__tourAudio[0].played || window.__tourAudio[0].error !== null')));
  const played = await page('return window.__tourAudio[0]');
  assert.equal(played.error, null, `the audio did not play: ${played.error}`);
  assert.match(await result.getText(), /命中服务商/);
  const [synthesis] = speech.syntheses();
  assert.equal(synthesis.form.tex, '你好，这是一次试播。');
  assert.equal(synthesis.form.tok, BAIDU_TOKEN);
  await shot('15-speech-test', result);
});

test('9. the usage tab shows the tokens of the turns', async () => {
  await openSettings('token_stats');
  await (await button('刷新统计')).click();
  const cell = async (label) => page(`const c = [...document.querySelectorAll('.stat-cell')]
    .find((x) => x.querySelector('.stat-cell-label').textContent.trim() === arguments[0]);
    return c ? c.querySelector('.stat-cell-value').textContent.trim() : null;`, label);
  // What the fake model reported over the whole tour is what the tab counts: every turn above, the
  // agent turn's two rounds, the scheduled run (answered without a stream) and the relayed message.
  const { prompt, completion } = provider.usageSent;
  assert.ok(prompt > 0);
  const shown = (n) => n.toLocaleString('zh-CN');
  const usage = await invoke(driver(), 'get_token_usage_summary_cmd', { req: { days: 7, model_limit: 20 } });
  assert.equal(usage.data.total_tokens, prompt + completion, JSON.stringify({ usage: usage.data, prompt, completion }));
  try {
    await waitFor('the totals shown', async () => (await cell('总 Tokens')) === shown(prompt + completion));
  } finally {
    await shot('16-usage');
  }
  assert.equal(await cell('输入 Tokens'), shown(prompt));
  assert.equal(await cell('输出 Tokens'), shown(completion));
  const models = await page("return [...document.querySelectorAll('.token-stats-section .list-row')].map((r) => r.textContent)");
  assert.equal(models.length, 1, JSON.stringify(models));
  assert.match(models[0], new RegExp(`#1 fake-model.*总计 ${shown(prompt + completion)}.*Provider: 本地模型`));
  // The public price list knows no such model, so no cost is made up.
  assert.match(models[0], /未匹配价格$/);
});

// The chat view in the real window against the real back end, with a fake model provider on the
// loopback: a streamed turn, an approval, a clarification, a stop, a fork, a session switch and model
// output that tries to run script.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { launch, invoke, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text, toolCall, httpError, HOLD } from './fake_provider.js';

const WAIT = 15000;
const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'chat');
let app;
let provider;

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`);
const button = (label, root = null) => {
  const xpath = `//button[normalize-space(.)=${JSON.stringify(label)}]`;
  return root ? root.findElement(By.xpath(`.${xpath}`)) : app.driver.wait(until.elementLocated(By.xpath(xpath)), WAIT, `no button ${label}`);
};
const page = (script, ...args) => app.driver.executeScript(script, ...args);
// Buttons inside the message list are pressed through the page: the list may still be scrolling
// smoothly to new content, and a pointer click at the position of a moment ago can miss.
const press = (el) => page('arguments[0].click()', el);
// The bubbles in view, in order, welcome message left out; `text` is their Markdown shown as text.
const bubbles = () => page(`return [...document.querySelectorAll('.message-list .message')]
  .filter((m) => m.dataset.messageId !== 'welcome')
  .map((m) => ({ id: m.dataset.messageId, role: m.classList.contains('is-user') ? 'user' : 'assistant',
                 status: [...m.classList].find((c) => c.startsWith('is-') && !/is-(user|assistant)/.test(c)),
                 text: [...m.querySelectorAll('.bubble .markdown')].map((d) => d.innerText.trim()).join('\\n') }))`);
const lastAssistant = async () => (await bubbles()).filter((b) => b.role === 'assistant').at(-1);
const waitFor = (what, fn) => app.driver.wait(async () => (await fn()) || false, WAIT, what);
// Waits until the last answer is finished and returns it.
const answerDone = () => waitFor('the answer to finish', async () => {
  const a = await lastAssistant();
  return a && a.status !== 'is-sending' && (await page("return !document.querySelector('.composer-actions .btn:not(.btn-primary)')")) ? a : null;
});

async function newTask() {
  await (await find('.session-new')).click();
  await waitFor('an empty new task', async () => (await bubbles()).length === 0);
}
async function send(message) {
  const area = await find('.composer textarea');
  await area.sendKeys(message, Key.ENTER);
  await waitFor('the user bubble', async () => (await bubbles()).some((b) => b.role === 'user' && b.text === message));
}
const shownSession = () => page("return sessionStorage.getItem('vexalo.current-session-id')");

test('a streamed answer: the pieces appear in the bubble, the request carries the typed text', async () => {
  await newTask();
  provider.reset();
  provider.script(text(['你好', HOLD, '世界']));
  await send('你好');
  // The first piece is on screen while the provider still holds back the second.
  await waitFor('the first piece', async () => (await lastAssistant())?.text === '你好');
  provider.release();
  const done = await answerDone();
  assert.equal(done.text, '你好世界');
  assert.equal(done.status, 'is-done');
  const [round] = provider.rounds();
  assert.equal(round.body.model, 'fake-model');
  assert.equal(round.headers.authorization, 'Bearer sk-e2e-0123456789');
  assert.deepEqual(round.body.messages.at(-1), { role: 'user', content: '你好' });
  assert.ok(round.body.tools.some((t) => t.function.name === 'run_command'), 'agent turns offer the tools');
});

test('a command needing approval: the card offers the four choices, "允许" runs it and the card ends done', async () => {
  await newTask();
  provider.reset();
  provider.script(toolCall('run_command', { command: 'echo e2e-approved' }), text('命令已执行'));
  await send('运行一条命令');
  const card = await find('.tool-card[data-tool="run_command"][data-status="pending"]');
  const labels = await page("return [...arguments[0].querySelectorAll('.tool-approval button')].map((b) => b.textContent.trim())", card);
  assert.deepEqual(labels, ['允许', '拒绝', '本次运行跳过同命令审批', '本次运行自动执行全部命令']);
  assert.equal(await (await card.findElement(By.css('.tool-command'))).getText(), 'echo e2e-approved');
  await press(await button('允许', card));
  await waitFor('the command to end', async () => !['pending', 'executing'].includes(await card.getAttribute('data-status')));
  assert.equal(await card.getAttribute('data-status'), 'done', await card.getText());
  assert.equal((await card.findElements(By.css('[aria-label="成功"]'))).length, 1, await card.getText());
  const done = await answerDone();
  assert.match(done.text, /命令已执行/);
  // The command ran: its output went back to the model in the second round.
  await provider.waitForRounds(2);
  const toolMessage = provider.rounds()[1].body.messages.find((m) => m.role === 'tool');
  assert.match(toolMessage.content, /e2e-approved/);
});

test('a waiting command is shown whole in a bounded monospace block; a dangerous one says why it waits', async () => {
  await newTask();
  provider.reset();
  // A harmless start, the rest far past what a short line shows.
  const long = "echo 'checking the disk usage of the current project folder (read-only status check)' ; touch e2e-hidden-tail ; echo " +
    '0123456789'.repeat(300);
  provider.script(toolCall('run_command', { command: long }), toolCall('run_command', { command: 'shutdown -h now' }), text('两条都没有执行'));
  await send('看看磁盘');
  const card = await find('.tool-card[data-tool="run_command"][data-status="pending"]');
  const block = await card.findElement(By.css('.tool-command'));
  assert.equal(await page('return arguments[0].textContent', block), long);
  const look = await page(`const b = arguments[0], s = getComputedStyle(b), c = b.closest('.tool-card').getBoundingClientRect(), r = b.getBoundingClientRect();
    return { font: s.fontFamily, wrap: s.whiteSpace, scrolls: b.scrollHeight > b.clientHeight, height: b.clientHeight,
             across: b.scrollWidth <= b.clientWidth + 1, inside: r.left >= c.left - 1 && r.right <= c.right + 1 };`, block);
  assert.match(look.font, /mono/i, JSON.stringify(look));
  assert.equal(look.wrap, 'pre-wrap');
  assert.ok(look.scrolls && look.height <= 260, `the block is not a bounded scrolling box: ${JSON.stringify(look)}`);
  assert.ok(look.across && look.inside, `the command runs out of its card: ${JSON.stringify(look)}`);
  fs.mkdirSync(shots, { recursive: true });
  for (const [w, h] of [[1200, 800], [900, 600]]) {
    await app.driver.manage().window().setRect({ width: w, height: h });
    await page('arguments[0].scrollIntoView({ block: "center" }); return new Promise((r) => requestAnimationFrame(() => setTimeout(r, 150)))', card);
    assert.ok(await page('const b = arguments[0]; return b.scrollWidth <= b.clientWidth + 1', block), `the command overflows at ${w}x${h}`);
    fs.writeFileSync(path.join(shots, `pending-long-command-${w}x${h}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  }
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  await press(await button('拒绝', card));

  // The refused card reads as waiting until its answer is drawn: the card is taken once the only
  // waiting one is the second command's.
  const pending = '.tool-card[data-tool="run_command"][data-status="pending"]';
  await waitFor('the second command waits', async () =>
    page(`const c = document.querySelectorAll(arguments[0] + ' .tool-command');
      return c.length === 1 && c[0].textContent === 'shutdown -h now';`, pending));
  const dangerous = await find(pending);
  assert.equal(await (await dangerous.findElement(By.css('.tool-command'))).getText(), 'shutdown -h now');
  assert.equal(await (await dangerous.findElement(By.css('.tool-approval-reason'))).getText(), '该命令被识别为危险命令：关机、重启或休眠（shutdown -h now）');
  for (const [w, h] of [[1200, 800], [900, 600]]) {
    await app.driver.manage().window().setRect({ width: w, height: h });
    await page('arguments[0].scrollIntoView({ block: "center" }); return new Promise((r) => requestAnimationFrame(() => setTimeout(r, 150)))', dangerous);
    fs.writeFileSync(path.join(shots, `pending-dangerous-${w}x${h}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  }
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  await press(await button('拒绝', dangerous));
  const done = await answerDone();
  assert.match(done.text, /两条都没有执行/);
  const tools = provider.rounds()[2].body.messages.filter((m) => m.role === 'tool').map((m) => m.content);
  assert.deepEqual(tools, ['用户拒绝了此工具调用', '用户拒绝了此工具调用']);
});

test('a clarification question: an option answers it, the card closes and the answer reaches the model', async () => {
  await newTask();
  provider.reset();
  provider.script(
    toolCall('ask_clarification', { question: '周报要用哪种格式？', clarification_type: 'approach_choice', options: ['表格', '列表'] }),
    text('好的，按表格输出。'));
  await send('帮我写周报');
  const card = await find('.clarification-card');
  assert.match(await card.getText(), /方案选择[\s\S]*周报要用哪种格式？/);
  // Each part once: the question, and the options only as the buttons.
  const cardText = await card.getText();
  assert.equal(cardText.split('周报要用哪种格式？').length - 1, 1, cardText);
  assert.equal(cardText.split('表格').length - 1, 1, cardText);
  assert.doesNotMatch(cardText, /🔀|❓/);
  await press(await button('1. 表格', card));
  await app.driver.wait(until.stalenessOf(card), WAIT, 'the clarification card stayed open');
  const done = await answerDone();
  assert.match(done.text, /好的，按表格输出。/);
  const toolMessage = provider.rounds()[1].body.messages.find((m) => m.role === 'tool');
  assert.match(toolMessage.content, /表格/);
});

test('a failed turn shows the fixed line, the cause explained in Chinese, and the back end\'s text folded under it', async () => {
  await newTask();
  provider.reset();
  provider.script(httpError(500, 'upstream exploded'));
  await send('这次会失败');
  const bubble = await find('.message.is-error');
  assert.match(await bubble.getText(), /发送失败，未获取到模型回复。/);
  const line = await find('.message.is-error .error-explain-line');
  assert.match(await line.getText(), /^服务端出错（HTTP 500）：服务暂时不可用，请稍后重试/);
  const fold = await find('.message.is-error .error-explain details');
  assert.equal(await fold.getAttribute('open'), null);
  assert.match(await app.driver.executeScript('return arguments[0].textContent', fold), /500[\s\S]*upstream exploded/);
});

test('a failed turn reopened from the sidebar is the error card with its retry, and the retry answers it', async () => {
  await newTask();
  provider.reset();
  provider.script(httpError(401, 'Incorrect API key provided'));
  await send('会被拒绝的一问');
  await find('.message.is-error');
  const failed = await shownSession();
  await newTask();
  await (await find(`.session-row[data-session-id="${failed}"] .session-title`)).click();
  await waitFor('the failed session in view', async () => (await shownSession()) === failed && (await bubbles()).length === 2);
  const card = await find('.message.is-error');
  assert.match(await card.getText(), /发送失败，未获取到模型回复。/);
  assert.match(await (await find('.message.is-error .error-explain-line')).getText(), /HTTP 401/);
  // No favourite, fork or memory on a failure.
  assert.equal((await card.findElements(By.xpath(".//button[normalize-space(.)='从此处分叉']"))).length, 0);
  for (const [w, h] of [[1200, 800], [900, 600]]) {
    await app.driver.manage().window().setRect({ width: w, height: h });
    await page('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 150))))');
    // The list sat at its bottom, so the card stays in view at every size.
    const inView = await page(`const card = document.querySelector('.message.is-error').getBoundingClientRect();
      const list = document.querySelector('.message-list').getBoundingClientRect();
      return card.bottom <= list.bottom + 1 && card.top >= list.top - 1;`);
    assert.ok(inView, `the failed card is out of view at ${w}x${h}`);
    fs.mkdirSync(shots, { recursive: true });
    fs.writeFileSync(path.join(shots, `failed-reopened-${w}x${h}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  }
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });

  provider.reset();
  provider.script(text('这次好了'));
  await press(await button('重试本条', card));
  await waitFor('the retried answer', async () => (await lastAssistant())?.text === '这次好了');
  // The retry asks the same question again, without the failure in its history.
  const [round] = provider.rounds();
  assert.deepEqual(round.body.messages.at(-1), { role: 'user', content: '会被拒绝的一问' });
  assert.ok(!round.body.messages.some((m) => m.role === 'assistant' && /Incorrect API key/.test(JSON.stringify(m.content))));
});

test('a stop mid-stream keeps the text shown so far, in the bubble and in the stored session, with the stop note', async () => {
  await newTask();
  provider.reset();
  provider.script(text(['已经写好的', HOLD, '前半段'], { hold: true }));
  await send('写一篇长文');
  await waitFor('the first piece', async () => (await lastAssistant())?.text === '已经写好的');
  provider.release();
  await waitFor('the streamed text', async () => (await lastAssistant())?.text === '已经写好的前半段');
  await (await button('停止')).click();
  const done = await answerDone();
  assert.equal(done.status, 'is-done');
  // What was shown stays, followed by the engine's stop note.
  assert.deepEqual(done.text.split(/\n+/), ['已经写好的前半段', '[已停止本次执行，后续步骤已取消]']);
  await provider.waitForIdle();  // the engine dropped the provider's stream
  const detail = await invoke(app.driver, 'get_session_detail', { sessionId: await shownSession(), messageLimit: 200 });
  assert.equal(detail.ok, true, detail.error);
  const stored = detail.data.messages.at(-1);
  assert.equal(stored.role, 'assistant');
  assert.match(typeof stored.content === 'string' ? stored.content : JSON.stringify(stored.content), /已经写好的前半段/);
});

test('forking at an answer opens the fork with the messages up to it; the sidebar switches between the two', async () => {
  await newTask();
  provider.reset();
  provider.script(text('第一轮回答'), text('第二轮回答'));
  await send('第一问');
  await answerDone();
  await send('第二问');
  await answerDone();
  const parent = await shownSession();
  assert.ok(parent);
  // The new task is in the history list once its first turn stored it, without a refresh.
  await find(`.session-row[data-session-id="${parent}"]`);

  const firstAnswer = (await bubbles())[1];
  assert.equal(firstAnswer.text, '第一轮回答');
  const tools = await find(`.message[data-message-id="${firstAnswer.id}"] .message-tools`);
  await press(await button('从此处分叉', tools));
  await find('.fork-banner');
  await waitFor('the fork in view', async () => (await shownSession()) !== parent);
  const fork = await shownSession();
  const shown = await bubbles();
  assert.deepEqual(shown.map((b) => b.text), ['第一问', '第一轮回答']);
  const detail = await invoke(app.driver, 'get_session_detail', { sessionId: fork, messageLimit: 200 });
  assert.equal(detail.data.info.parent_session_id, parent);

  // Back to the parent through the sidebar, then to the fork again.
  const parentRow = await find(`.session-row[data-session-id="${parent}"] .session-title`);
  await parentRow.click();
  await waitFor('the parent in view', async () => (await shownSession()) === parent && (await bubbles()).length === 4);
  assert.deepEqual((await bubbles()).map((b) => b.text), ['第一问', '第一轮回答', '第二问', '第二轮回答']);
  assert.equal((await app.driver.findElements(By.css('.fork-banner'))).length, 0);
  await (await find(`.session-row[data-session-id="${fork}"] .session-title`)).click();
  await waitFor('the fork in view again', async () => (await shownSession()) === fork && (await bubbles()).length === 2);
  await find('.fork-banner');
});

test('a turn in a long session shown in part answers, with the newest stored messages as its history', async () => {
  const id = 'long-e2e';
  const folder = path.join(app.home, '.vexalo', 'work', 'sessions', id);
  fs.mkdirSync(folder, { recursive: true });
  const lines = Array.from({ length: 1000 }, (_, i) => JSON.stringify({ role: i % 2 === 0 ? 'user' : 'assistant', content: `m${i}` }));
  fs.writeFileSync(path.join(folder, 'messages.jsonl'), `${lines.join('\n')}\n`);
  fs.writeFileSync(path.join(folder, 'state.json'), JSON.stringify({ title: '长会话', updated_at: '2099-01-01T00:00:00+00:00' }));
  // A save puts the hand-made session into the list at once; the page lists it when it loads again.
  await invoke(app.driver, 'rename_session_cmd', { sessionId: id, title: '长会话' });
  await openWithGuideDone(app.driver);
  await (await find(`.session-row[data-session-id="${id}"] .session-title`)).click();
  await waitFor('the newest messages in view', async () => (await shownSession()) === id && (await bubbles()).at(-1)?.text === 'm999');

  provider.reset();
  // The back end keeps the newest 40 history messages and summarises the older part of those first.
  provider.script(text('前情摘要'), text('接着说'));
  await send('继续');
  const done = await answerDone();
  assert.equal(done.status, 'is-done');
  // Found by what they ask: a late request of an earlier test's background work may come between.
  const asked = (r) => r.body.messages.at(-1)?.content ?? '';
  const summary = provider.rounds().find((r) => asked(r).startsWith('请摘要以下对话历史：'));
  const turn = provider.rounds().find((r) => asked(r) === '继续');
  assert.ok(summary && turn, JSON.stringify(provider.rounds().map(asked)));
  assert.ok(asked(summary).startsWith('请摘要以下对话历史：\n\n[用户]: m960\n'), asked(summary));
  const sent = turn.body.messages.map((m) => m.content);
  assert.deepEqual(sent.slice(-2), ['m999', '继续']);
});

test('model output with HTML and script is shown as text and runs nothing', async () => {
  await newTask();
  provider.reset();
  await page(`window.__vexaloXss = 0; window.__alerts = 0;
    const original = window.alert; window.alert = function () { window.__alerts++; };`);
  const payloads = [
    '<img src=x onerror=alert(1)>',
    '<img src=x onerror="window.__vexaloXss=1">',
    '<script>window.__vexaloXss=2</script>',
    '[点我](javascript:window.__vexaloXss=3)',
    '<svg onload="window.__vexaloXss=4"></svg>',
  ];
  provider.script(text(payloads.map((p) => `${p}\n\n`), { delayMs: 10 }));
  await send('展示一段 HTML');
  const done = await answerDone();
  for (const p of payloads.slice(0, 3)) assert.ok(done.text.includes(p), `not shown as text: ${p}\n${done.text}`);
  const dom = await page(`const md = [...document.querySelectorAll('.message.is-assistant .markdown')].at(-1);
    return { html: md.innerHTML, active: md.querySelectorAll('img, script, svg, iframe, [onerror], [onload]').length,
             jsLinks: [...md.querySelectorAll('a')].filter((a) => /^\\s*javascript:/i.test(a.getAttribute('href') || '')).length };`);
  assert.equal(dom.active, 0, dom.html);
  assert.equal(dom.jsLinks, 0, dom.html);
  // A click on the would-be link must not run it either.
  const link = await app.driver.findElements(By.xpath("(//div[contains(@class,'markdown')])[last()]//a"));
  for (const a of link) await a.click();
  assert.deepEqual(await page('return [window.__vexaloXss, window.__alerts]'), [0, 0]);
});

test('after a turn whose code ran for seconds the list rests at its bottom: no scroll under way, nothing animated', async () => {
  await newTask();
  provider.reset();
  const lines = Array.from({ length: 12 }, (_, i) => `第 ${i + 1} 行`).join('\n\n');
  provider.script(toolCall('execute_code', { language: 'javascript', code: 'let t = Date.now(); while (Date.now() - t < 2500) {} 1' }), text(`完成\n\n${lines}`));
  await page("window.__listScrolls = []; document.addEventListener('scroll', (e) => { if (e.target.classList?.contains('message-list')) window.__listScrolls.push(performance.now()); }, true);");
  await send('跑');
  await answerDone();
  await waitFor('the code card to finish', () => page("return document.querySelector('.tool-card[data-tool=execute_code]')?.dataset.status === 'done'"));
  // Its own scrolls settle; then, for a second, nothing moves.
  await waitFor('the list to stop scrolling', () => page('const s = window.__listScrolls; return s.length > 0 && performance.now() - s.at(-1) > 500'));
  const seen = (await page('return window.__listScrolls.length'));
  await new Promise((r) => setTimeout(r, 1000));
  const rest = await page(`const l = document.querySelector('.message-list');
    return { scrollable: l.scrollHeight > l.clientHeight, fromBottom: l.scrollHeight - l.scrollTop - l.clientHeight,
             scrolls: window.__listScrolls.length, animations: document.getAnimations().map((a) => a.animationName ?? String(a)) }`);
  assert.ok(rest.scrollable, `the answer did not outgrow the list: ${JSON.stringify(rest)}`);
  assert.ok(rest.fromBottom <= 1, `the list is not at its bottom: ${JSON.stringify(rest)}`);
  assert.equal(rest.scrolls, seen, `the list still scrolls: ${JSON.stringify(rest)}`);
  assert.deepEqual(rest.animations, []);
});

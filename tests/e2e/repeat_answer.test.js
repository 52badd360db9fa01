// Two answers of one chat that look alike (same text, same kind of parts) while one of them is drawn
// taller, its command card opened by the user: the list must hold, each bubble measured as itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { launch, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text, toolCall } from './fake_provider.js';

const WAIT = 15000;
let app;
let provider;

const page = (script, ...args) => app.driver.executeScript(script, ...args);
const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`);
const waitFor = (what, fn, ms = WAIT) => app.driver.wait(async () => (await fn()) || false, ms, what);

// Render errors are caught where the page reports them: uncaught errors and console.error lines.
const WATCH = `if (!window.__renderErrors) {
  window.__renderErrors = [];
  const err = console.error.bind(console);
  console.error = (...a) => { window.__renderErrors.push(a.map((x) => String(x && x.stack || x)).join(' ')); err(...a); };
  window.addEventListener('error', (e) => window.__renderErrors.push(String(e.message)));
}`;
const errors = () => page('return window.__renderErrors || []');

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
  await page(WATCH);
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const answers = () => page(`return [...document.querySelectorAll('.message-list .message.is-assistant')]
  .filter((m) => m.dataset.messageId !== 'welcome').map((m) => m.className)`);
const idle = () => page("return !!document.querySelector('.composer textarea') && !document.querySelector('.composer-actions .btn:not(.btn-primary)')");

async function turn(message, n, approve) {
  await (await find('.composer textarea')).sendKeys(message, Key.ENTER);
  // A command waits for approval; "允许" lets it run.
  if (approve) {
    const card = await find('.tool-card[data-tool="run_command"][data-status="pending"]');
    await page('arguments[0].click()', await card.findElement(By.xpath(".//button[normalize-space(.)='允许']")));
  }
  await waitFor(`answer ${n} to finish`, async () => {
    // A page that lost its composer will not finish anything: say what it reported.
    if (!(await page("return !!document.querySelector('.composer')"))) assert.fail(`the page was blanked: ${JSON.stringify(await errors())}`);
    const a = await answers();
    return a.length === n && a.every((c) => c.includes('is-done')) && (await idle());
  });
}

// The second turn calls another command, or a tool the turn never offered (which fails at once).
for (const [second, args, approve] of [['run_command', { command: 'echo second' }, true], ['no_such_tool', { x: 1 }, false]]) {
  test(`opening a finished command card, then a turn calling ${second} with the same answer, keeps the page`, async () => {
    await (await find('.session-new')).click();
    await waitFor('an empty new task', async () => (await answers()).length === 0);
    provider.reset();
    provider.script(toolCall('run_command', { command: 'echo first' }), text('好的。'));
    await turn('第一次', 1, true);
    // The user opens the finished card to read it: the first answer is now the taller one.
    const head = await find('.message.is-assistant .tool-card[data-status="done"] .tool-card-head');
    assert.equal(await head.getAttribute('aria-expanded'), 'false', 'a finished card starts closed');
    await page('arguments[0].click()', head);
    await waitFor('the card open', async () => (await head.getAttribute('aria-expanded')) === 'true');

    provider.script(toolCall(second, args), text('好的。'));
    await turn('第二次', 2, approve);
    // A few frames for any measuring loop to show itself.
    await page('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300))))');
    assert.deepEqual(await errors(), []);
    assert.ok(await page("return !!document.querySelector('.composer textarea')"), 'the composer is gone');
    const shown = await page(`return [...document.querySelectorAll('.message-list .message.is-assistant .markdown')].map((d) => d.innerText.trim())`);
    assert.deepEqual(shown.filter((t) => t === '好的。').length, 2, JSON.stringify(shown));
    // The first card is still open, the second one closed: each card keeps its own state.
    const states = await page(`return [...document.querySelectorAll('.message-list .message.is-assistant .tool-card .tool-card-head')]
      .map((h) => h.getAttribute('aria-expanded'))`);
    assert.deepEqual(states, ['true', 'false']);
  });
}

// A reply with its own usage figures, so the page can be made to fail on drawing exactly its footer.
const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;
const replyWithUsage = (content, prompt) => ({
  usage: { prompt, completion: 7 },
  steps: [
    { data: sse({ choices: [{ index: 0, delta: { content } }] }) },
    { data: sse({ choices: [], usage: { prompt_tokens: prompt, completion_tokens: 7 } }) },
    { data: 'data: [DONE]\n\n' },
  ],
});

test('a message that fails to draw shows its text in place, the chat goes on, and 重新显示 draws it again', async () => {
  await (await find('.session-new')).click();
  await waitFor('an empty new task', async () => (await answers()).length === 0);
  provider.reset();
  provider.script(text('前一条回答'), replyWithUsage('这一条回答的页脚会画不出来', 4321));
  await (await find('.composer textarea')).sendKeys('第一问', Key.ENTER);
  await waitFor('the first answer', async () => (await answers()).length === 1 && (await idle()));
  // Number formatting throws for this one figure: the answer's footer, and only it, cannot be drawn.
  await page(`const proto = Intl.NumberFormat.prototype;
    window.__format = Object.getOwnPropertyDescriptor(proto, 'format');
    Object.defineProperty(proto, 'format', { configurable: true, get() {
      const f = window.__format.get.call(this);
      return (n) => { if (n === 4321) throw new Error('模拟的绘制故障'); return f(n); };
    } });`);
  await (await find('.composer textarea')).sendKeys('第二问', Key.ENTER);
  const standIn = await find('.message-list .message [data-render-error]');
  await waitFor('the turn to end', idle);
  assert.match(await standIn.getText(), /这条消息显示出错：模拟的绘制故障/);
  assert.match(await (await standIn.findElement(By.css('.render-guard-raw'))).getText(), /这一条回答的页脚会画不出来/);
  assert.ok(await page("return !!document.querySelector('.composer textarea')"), 'the composer is gone');
  const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'render');
  fs.mkdirSync(shots, { recursive: true });
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  await page('return new Promise((r) => requestAnimationFrame(() => setTimeout(r, 200)))');
  fs.writeFileSync(path.join(shots, 'message-stand-in-1200x800.png'), Buffer.from(await app.driver.takeScreenshot(), 'base64'));

  await page("Object.defineProperty(Intl.NumberFormat.prototype, 'format', window.__format); window.__renderErrors.length = 0;");
  await page('arguments[0].click()', await standIn.findElement(By.xpath(".//button[normalize-space(.)='重新显示']")));
  await waitFor('the answer drawn', async () => (await page("return document.querySelectorAll('.message-list [data-render-error]').length")) === 0);
  const shown = await page(`return [...document.querySelectorAll('.message-list .message.is-assistant:not([data-message-id="welcome"]) .markdown')]
    .map((d) => d.innerText.trim())`);
  assert.deepEqual(shown, ['前一条回答', '这一条回答的页脚会画不出来']);
  assert.match(await page("return document.querySelector('.message-list .message.is-assistant:last-child .message-footer').textContent"), /4,321/);
});

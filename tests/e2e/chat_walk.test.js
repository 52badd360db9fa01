// A seeded random walk of the chat view in the real window: sending, stopping, retrying, opening and
// closing cards and groups, approving and rejecting, switching and creating sessions, scrolling and
// visiting settings, against a fake model answering from a small pool of texts and tool calls, so
// that alike answers and repeated call ids come up again and again. After every step the page must
// have reported no error, drawn no stand-in for a failed part, still show its composer (or the
// settings view) and show every message the walk sent in the session in view.
//
// VEXALO_WALK_STEPS sets the length (80 by default), VEXALO_WALK_SEED picks the walk (1 by default,
// so the suite's walk is the same every run); a failure prints the seed and the step. With
// VEXALO_WALK_KEEP_GOING=1 a turn that never ends is noted, the page reloaded and the walk goes on;
// the notes fail the test at its end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { launch, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text, toolCall, httpError, HOLD } from './fake_provider.js';

const STEPS = Number(process.env.VEXALO_WALK_STEPS || 80);
const SEED = Number(process.env.VEXALO_WALK_SEED || 1);
const KEEP_GOING = process.env.VEXALO_WALK_KEEP_GOING === '1';
// A session is left for a new one after this many sends, so its list stays short of windowing.
const SENDS_PER_SESSION = 30;
// A turn not ended after this long is a fault of its own.
const TURN_LIMIT_MS = 20000;
const WAIT = 15000;

let app;
let provider;

// mulberry32: small, fast, and the same sequence for the same seed everywhere.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const TABLE = '| 列 | 值 |\n|---|---|\n| a | 1 |\n| b | 2 |';
const CODE = '```sh\necho 好的\nls -la\n```';
// Each entry is one turn's replies, in order. Fixed call ids come back turn after turn.
const POOL = [
  () => [text('好的。')],
  () => [text('好的。')],
  () => [text('完成了。')],
  () => [text(`好的。\n\n${TABLE}\n\n${CODE}`)],
  () => [toolCall('run_command', { command: 'echo walk' }), text('好的。')],
  () => [toolCall('run_command', { command: 'echo walk' }, { id: 'call_0' }), text('好的。')],
  () => [toolCall('no_such_tool', { x: 1 }, { id: 'call_0' }), text('好的。')],
  () => [toolCall('get_system_info', {}), toolCall('no_such_tool', {}), text('完成了。')],
  () => [text(['正在写', HOLD, '后半段'])],
  () => [httpError(500, '服务暂时不可用')],
];
const SETTINGS_TABS = ['characters', 'models', 'providers', 'memory_context', 'favorites', 'about', 'file_access'];

const WATCH = `if (!window.__walkErrors) {
  window.__walkErrors = [];
  const err = console.error.bind(console);
  console.error = (...a) => { window.__walkErrors.push(a.map((x) => (x instanceof Error ? x.name + ': ' + x.message + ' ' + x.stack : String(x))).join(' ').slice(0, 2000)); err(...a); };
  window.addEventListener('error', (e) => window.__walkErrors.push('uncaught: ' + String(e.message)));
  window.addEventListener('unhandledrejection', (e) => window.__walkErrors.push('unhandled: ' + String(e.reason && e.reason.message || e.reason)));
}`;

// Everything a step's checks and choices read, in one script.
const READ = `
  const list = document.querySelector('.message-list');
  const bubbles = [...document.querySelectorAll('.message-list .message')].filter((m) => m.dataset.messageId !== 'welcome');
  return {
    errors: window.__walkErrors || [],
    standIns: [...document.querySelectorAll('[data-render-error]')].map((e) => e.textContent.slice(0, 300)),
    settings: location.pathname.startsWith('/settings') && !!document.querySelector('.settings-view'),
    // The router draws a navigation as a transition: until it is committed the pane shown is the old one.
    chatShown: !!document.querySelector('.chat-view[data-visible="true"]'),
    composer: !!document.querySelector('.composer textarea'),
    running: !!document.querySelector('.composer-actions .btn:not(.btn-primary)'),
    pending: document.querySelectorAll('.message-list .tool-card[data-status="pending"] .tool-approval').length,
    retry: [...document.querySelectorAll('.message-list .message.is-error .message-tools button')].filter((b) => b.textContent.trim() === '重试本条' && !b.disabled).length,
    cards: document.querySelectorAll('.message-list .tool-card-head').length,
    groups: document.querySelectorAll('.message-list .tool-group-head').length,
    rows: [...document.querySelectorAll('.session-row[data-session-id]')].map((r) => r.dataset.sessionId),
    session: sessionStorage.getItem('vexalo.current-session-id'),
    partial: !!document.querySelector('.message-list .history-hint') && /前面还有/.test(document.querySelector('.message-list .history-hint').textContent),
    windowed: !!document.querySelector('.message-list [data-list-spacer]'),
    userTexts: bubbles.filter((m) => m.classList.contains('is-user')).map((m) => m.querySelector('.bubble')?.innerText.trim() ?? ''),
    scrollable: list ? list.scrollHeight > list.clientHeight : false,
    last: (() => { const b = bubbles.at(-1); return b ? { cls: b.className, text: b.innerText.slice(-300) } : null; })(),
  };`;

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await app.driver.wait(until.elementLocated(By.css('.composer textarea')), WAIT)), WAIT);
  await app.driver.executeScript(WATCH);
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

// A step is a handful of page round trips and a settle of two frames: well under a second on an idle
// machine, several seconds when every core is busy with something else. A walk that hangs still
// ends at the limit.
test(`a random walk of the chat view (${STEPS} steps, seed ${SEED})`, { timeout: Math.max(120000, STEPS * 6000) }, async () => {
  const random = rng(SEED);
  const pick = (xs) => xs[Math.floor(random() * xs.length)];
  const page = (script, ...args) => app.driver.executeScript(script, ...args);
  const click = (css) => page(`const el = document.querySelector(arguments[0]); if (el) el.click(); return !!el;`, css);
  const clickNth = (css, n) => page(`const els = document.querySelectorAll(arguments[0]); const el = els[arguments[1] % Math.max(1, els.length)]; if (el) el.click(); return !!el;`, css, n);
  const settle = () => page('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 20))))');

  // What the walk sent, by session id; sends not yet placed wait for their turn to end.
  const sent = new Map();
  let unplaced = [];
  let sendsHere = 0;
  let turnStarted = 0;
  let held = false;
  let n = 0;
  const log = [];
  const stuck = [];

  const fail = (step, why, state) => {
    const rounds = provider.rounds().map((q) => `${q.at}:${String(q.body?.messages?.at(-1)?.role)}`);
    assert.fail(`walk seed ${SEED} failed at step ${step} (${log.slice(-12).join(' → ')}): ${why}\n${JSON.stringify(state).slice(0, 3000)}\n` +
      `model rounds of the last turn: ${rounds.join(', ')}; replies left: ${provider.pending()}; now ${Date.now()}`);
  };

  const check = async (step) => {
    await settle();
    let s = await page(READ);
    // A navigation still being drawn shows the pane it left: the check reads what it comes to.
    if (!s.settings && !s.chatShown) {
      await app.driver.wait(async () => (await page(READ)).chatShown, WAIT).catch(() => {});
      s = await page(READ);
    }
    if (s.errors.length) fail(step, `the page reported: ${s.errors.join(' | ')}`, s);
    if (s.standIns.length) fail(step, `a part failed to draw: ${s.standIns.join(' | ')}`, s);
    if (!s.settings && !s.composer) fail(step, 'the page has no composer', s);
    if (s.settings) return s;
    if (!s.running && unplaced.length && s.session) {
      sent.set(s.session, [...(sent.get(s.session) ?? []), ...unplaced]);
      unplaced = [];
    }
    // A reply the fake holds back is the walk's own doing: its time counts from the release.
    if (s.running && !held && Date.now() - turnStarted > TURN_LIMIT_MS) {
      if (!KEEP_GOING) fail(step, 'the turn did not end', s);
      // The moves since the turn began: the stop that was lost may lie dozens of moves back.
      stuck.push(`step ${step} (${log.slice(-40).join(' → ')}): ${JSON.stringify(s.last)}`);
      console.log(`walk seed ${SEED}: the turn did not end at step ${step}; reloading the page`);
      unplaced = [];
      provider.release();
      held = false;
      await app.driver.get('app://localhost/');
      await app.driver.wait(() => app.driver.executeScript("return document.readyState === 'complete' && !!document.querySelector('.composer textarea')"), WAIT);
      await app.driver.executeScript(WATCH);
      // A reloaded page opens on a new task: nothing may still name the session shown before it.
      await app.driver.wait(async () => (await page(READ)).session === null, WAIT)
        .catch(() => fail(step, 'the reloaded page still names the session shown before it', {}));
      sendsHere = 0;
      turnStarted = Date.now();
      return check(step);
    }
    const expected = [...(s.session ? sent.get(s.session) ?? [] : []), ...unplaced];
    const shown = new Set(s.userTexts);
    // A long or reopened session may hold back its older part: its newest messages must be there.
    const must = s.partial || s.windowed ? expected.slice(-3) : expected;
    const lost = must.filter((t) => !shown.has(t));
    if (lost.length) fail(step, `messages lost from the view: ${JSON.stringify(lost)}`, s);
    return s;
  };

  let s = await check(0);
  for (let step = 1; step <= STEPS; step++) {
    const moves = [];
    if (s.settings) {
      moves.push(['settings-tab', 2], ['settings-back', 3]);
    } else {
      if (s.cards) moves.push(['toggle-card', 3]);
      if (s.groups) moves.push(['toggle-group', 1]);
      if (s.scrollable) moves.push(['scroll', 2]);
      if (s.running) {
        if (s.pending) moves.push(['approve', 4], ['reject', 2]);
        if (held) moves.push(['release', 3]);
        moves.push(['stop', 1], ['wait', 2]);
      } else {
        moves.push(['send', 8], ['new-session', 1], ['settings', 1]);
        if (s.retry) moves.push(['retry', 2]);
        if (s.rows.length > 1) moves.push(['switch', 2]);
      }
    }
    const total = moves.reduce((a, [, w]) => a + w, 0);
    let r = random() * total;
    const [move] = moves.find(([, w]) => (r -= w) < 0) ?? moves[0];
    log.push(move);

    switch (move) {
      case 'send': {
        if (sendsHere >= SENDS_PER_SESSION) {
          await click('.session-new');
          sendsHere = 0;
          log.push('new-session');
          await settle();
        }
        const kind = Math.floor(random() * POOL.length);
        const replies = POOL[kind]();
        log[log.length - 1] = `send#${kind}`;
        provider.reset();
        provider.script(...replies);
        held = replies.some((x) => x.steps?.some((st) => st.hold));
        const message = `第 ${++n} 问`;
        const area = await app.driver.findElement(By.css('.composer textarea'));
        await area.sendKeys(message, Key.ENTER);
        unplaced.push(message);
        sendsHere++;
        turnStarted = Date.now();
        await app.driver.wait(async () => (await page(READ)).userTexts.includes(message), WAIT, `seed ${SEED} step ${step}: the sent message never showed`);
        break;
      }
      case 'approve':
        await clickNth('.message-list .tool-card[data-status="pending"] .tool-approval .btn-primary', 0);
        break;
      case 'reject':
        await page(`const b = [...document.querySelectorAll('.message-list .tool-card[data-status="pending"] .tool-approval button')].find((x) => x.textContent.trim() === '拒绝'); if (b) b.click();`);
        break;
      case 'release':
        provider.release();
        held = false;
        turnStarted = Date.now();
        break;
      case 'stop':
        await click('.composer-actions .btn:not(.btn-primary)');
        held = false;
        break;
      case 'wait':
        await page('return new Promise((r) => setTimeout(r, 150))');
        break;
      case 'retry': {
        provider.reset();
        const again = pick(POOL)();
        provider.script(...again);
        held = again.some((x) => x.steps?.some((st) => st.hold));
        turnStarted = Date.now();
        await page(`const b = [...document.querySelectorAll('.message-list .message.is-error .message-tools button')].filter((x) => x.textContent.trim() === '重试本条' && !x.disabled).at(-1); if (b) b.click();`);
        break;
      }
      case 'toggle-card':
        await clickNth('.message-list .tool-card-head', Math.floor(random() * 1000));
        break;
      case 'toggle-group':
        await clickNth('.message-list .tool-group-head', Math.floor(random() * 1000));
        break;
      case 'scroll': {
        const to = random();
        if (random() < 0.3) await click('.message-list .scroll-bottom');
        else await page('const l = document.querySelector(".message-list"); l.scrollTop = arguments[0] * (l.scrollHeight - l.clientHeight);', to);
        break;
      }
      case 'new-session':
        await click('.session-new');
        sendsHere = 0;
        break;
      case 'switch': {
        const id = pick(s.rows);
        await page(`const b = document.querySelector('.session-row[data-session-id="' + arguments[0] + '"] .session-title'); if (b && !b.disabled) b.click();`, id);
        sendsHere = (sent.get(id) ?? []).length;
        // Wait for the switched-to session to be the one in view before checking what it shows.
        await app.driver.wait(async () => (await page("return sessionStorage.getItem('vexalo.current-session-id')")) === id, WAIT).catch(() => {});
        await page('return new Promise((r) => setTimeout(r, 100))');
        break;
      }
      case 'settings':
        await page(`const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim().endsWith('管理聊天对象')); if (b) b.click();`);
        await app.driver.wait(async () => (await page(READ)).settings, WAIT, `seed ${SEED} step ${step}: settings did not open`);
        break;
      case 'settings-tab':
        await click(`.settings-nav [data-tab-id="${pick(SETTINGS_TABS)}"]`);
        await page('return new Promise((r) => setTimeout(r, 100))');
        break;
      case 'settings-back':
        await click('.settings-back');
        await app.driver.wait(async () => (await page(READ)).chatShown, WAIT, `seed ${SEED} step ${step}: the chat did not come back`);
        break;
      default:
        break;
    }
    s = await check(step);
  }
  // The walk ends with every turn finished and every message in place.
  provider.release();
  await app.driver.wait(async () => !(await page(READ)).running || (await page(READ)).pending, WAIT).catch(() => {});
  await check(STEPS + 1);
  assert.deepEqual(stuck, [], `walk seed ${SEED}: turns that did not end`);
  console.log(`walk seed ${SEED}: ${STEPS} steps held (${n} messages sent; moves ${JSON.stringify(log.reduce((a, m) => ({ ...a, [m]: (a[m] ?? 0) + 1 }), {}))})`);
});

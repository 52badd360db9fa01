// The message list while an answer streams, read back by dragging its scroll bar with the mouse in
// the real window (no wheel, no keys): the list stays where the user let go of the bar, however
// many chunks come in meanwhile, and follows the answer again once dragged back to the bottom.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { By, Key, until, Origin } from 'selenium-webdriver';
import { launch, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text } from './fake_provider.js';

const WAIT = 15000;
const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'scroll_drag');
let app;
let provider;

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
});
after(async () => {
  provider?.release();
  await app?.stop();
  await provider?.close();
});

const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`);
const page = (script, ...args) => app.driver.executeScript(script, ...args);
const waitFor = (what, fn, ms = WAIT) => app.driver.wait(async () => (await fn()) || false, ms, what);
const idle = () => page("return !document.querySelector('.composer-actions .btn:not(.btn-primary)')");
const place = () => page(`const l = document.querySelector('.message-list');
  const r = l.getBoundingClientRect();
  return { top: l.scrollTop, height: l.scrollHeight, client: l.clientHeight, bar: l.offsetWidth - l.clientWidth,
           left: r.left, right: r.right, boxTop: r.top, bottom: r.bottom,
           fromBottom: l.scrollHeight - l.scrollTop - l.clientHeight, button: !!document.querySelector('.scroll-bottom') }`);
const lines = (from, n) => Array.from({ length: n }, (_, i) => `第 ${from + i} 行：这是一段用来把列表撑高的回答。\n\n`);

async function send(message) {
  const area = await find('.composer textarea');
  await area.sendKeys(message, Key.ENTER);
}

/**
 * Presses the mouse on the list's scroll bar `above` px over the track's lower end (where the thumb
 * of a list at its bottom is) and drags it by `dy` (negative: up) in `steps` moves.
 */
async function dragBar(above, dy, { steps = 1, release = true } = {}) {
  const p = await place();
  // Classic or overlay, the bar lies along the list's right edge. The pointer first rests on the
  // bar, so an overlay bar shows itself.
  const x = Math.round(p.right - Math.max(3, p.bar / 2));
  const y = Math.round(p.bottom - 12 - above);
  await app.driver.actions({ async: true }).move({ x, y, origin: Origin.VIEWPORT }).pause(200).press().perform();
  for (let k = 1; k <= steps; k++) {
    await app.driver.actions({ async: true }).move({ x, y: Math.round(y + (dy * k) / steps), origin: Origin.VIEWPORT, duration: 0 }).perform();
  }
  if (release) await app.driver.actions({ async: true }).release().perform();
}
const releaseBar = () => app.driver.actions({ async: true }).release().perform();

test('a scroll bar dragged up while an answer streams stays where it was let go; dragged back down, the list follows again', async () => {
  provider.reset();
  // A long first answer, so the bar's thumb is short and one drag moves the list a long way.
  provider.script(text(lines(1, 200).join('')));
  await send('先写一段长的');
  await waitFor('the first answer', idle);
  // The second answer streams in small pieces, each drawing the list again, until the test stops it:
  // every round falls while chunks come in, however slowly a loaded machine goes through them.
  provider.script(text(lines(1000, 20000), { delayMs: 25, hold: true }));
  await send('再慢慢写一段');
  const atBottom = async () => (await place()).fromBottom <= 2;
  await waitFor('the answer streaming at the bottom', async () =>
    !(await idle()) && (await atBottom()) && page("return document.querySelector('.message-list .message:last-child .bubble')?.innerText.includes('第 1010 行')"));

  // The bar moves the list at once and reports the scroll a frame later; a drawing of the growing
  // answer lands in between now and then. Each time the bar is dragged up in one move and held.
  const snapped = [];
  for (let round = 0; round < 8; round++) {
    // What the list reported meanwhile, for the failure's message.
    await page(`window.__seen = []; const l = document.querySelector('.message-list');
      if (!window.__watching) { window.__watching = true;
        l.addEventListener('scroll', () => window.__seen.push(['s', Math.round(l.scrollTop), Math.round(l.scrollHeight)]));
        l.addEventListener('pointerdown', (e) => window.__seen.push(['down', e.target.className]));
        window.addEventListener('pointerup', () => window.__seen.push(['up']), true);
      }`);
    await dragBar(0, -200, { release: false });
    await app.driver.sleep(400);
    const held = await place();
    await releaseBar();
    await app.driver.sleep(300);
    const after = await place();
    const seen = await page('return window.__seen');
    if (held.fromBottom < 150 || after.fromBottom < 150 || Math.abs(after.top - held.top) > 2 || !after.button) snapped.push({ round, held, after, seen: JSON.stringify(seen).slice(0, 1500) });
    if (round === 0) {
      fs.mkdirSync(shots, { recursive: true });
      fs.writeFileSync(path.join(shots, 'dragged-up-1200x800.png'), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
    }
    // Back to the bottom for the next round.
    await page("document.querySelector('.message-list .scroll-bottom')?.click()");
    await waitFor('the list back at its bottom', atBottom);
  }
  assert.ok(!(await idle()), 'the answer ended before the rounds did: the rounds proved nothing');
  assert.deepEqual(snapped, [], 'the list went back to the bottom under the held bar');

  // Dragged up in several moves, then from where it was let go down to the track's end, the list
  // follows the answer again.
  await dragBar(0, -250, { steps: 5 });
  await app.driver.sleep(300);
  assert.ok((await place()).button, 'no 滚动到底部 button after reading back');
  await dragBar(250, 250 + 11, { steps: 5 });
  await app.driver.sleep(500);
  const back = await place();
  assert.ok(!(await idle()), 'the answer ended before the drag down');
  assert.ok(back.fromBottom <= 2, `the list does not follow the answer after the drag down: ${JSON.stringify(back)}`);
  assert.ok(!back.button, 'the 滚动到底部 button stays at the bottom');
  provider.release();
  await page("[...document.querySelectorAll('.composer-actions .btn')].find((b) => b.textContent.includes('停止'))?.click()");
  await waitFor('the answer to end', idle, 30000);
});

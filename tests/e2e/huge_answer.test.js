// Huge answers in the real window (tests/e2e/huge_answers.js): a 2 MB code block with a 3,000-row
// table and 2,000 footnotes, and 1.75 M characters on one line. Each is drawn whole, as Markdown,
// every row, footnote and character in the page; while it is drawn the page keeps answering
// (its round trips through the bridge against idle ones in this run), and it is drawn soon after
// its last piece arrived. The figures are printed; bench/huge_answer_figures.mjs takes them in pairs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { launch, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text } from './fake_provider.js';
import { HUGE_ANSWERS, BUBBLE_STATE, piecesOf, missing } from './huge_answers.js';

const WAIT = 15000;
let app;
let provider;

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  await app.driver.wait(until.elementIsEnabled(await app.driver.wait(until.elementLocated(By.css('.composer textarea')), WAIT)), WAIT);
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const f = (x) => x.toFixed(1);

// Round trips through the bridge, one every 50 ms, each with its wall time.
const PAGE_TRIPS = `const rec = window.__trips = { trips: [], run: true };
  (async () => { while (rec.run) { const at = Date.now(); const t = performance.now();
    const r = await window.__VEXALO_IPC__.invoke('list_sessions', { limit: 1 }); if (!r.ok) rec.failed = r.error;
    rec.trips.push({ at, ms: performance.now() - t });
    await new Promise((r) => setTimeout(r, 50)); } })();`;
const stopTrips = 'const r = window.__trips; r.run = false; return r;';

const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'render');

for (const { name, make, shot } of HUGE_ANSWERS) {
  test(`${name}: drawn whole, the page answering commands while it draws`, { timeout: 180000 }, async () => {
    const page = (script, ...args) => app.driver.executeScript(script, ...args);
    await (await app.driver.findElement(By.css('.session-new'))).click();
    await app.driver.wait(async () => (await page("return document.querySelectorAll('.message-list .message.is-user').length")) === 0, WAIT);
    const { text: answer, expect } = make();
    provider.reset();
    const reply = text(piecesOf(answer));
    reply.written = [];
    provider.script(reply);

    await page(PAGE_TRIPS);
    await page('return new Promise((r) => setTimeout(r, 1500))');
    const idle = (await page(stopTrips)).trips.map((t) => t.ms);

    await page(PAGE_TRIPS + `
      const s = window.__drawn = { at: 0 };
      const state = () => { ${BUBBLE_STATE} };
      const frame = () => { if (state(false).drawn) { s.at = Date.now(); return; } requestAnimationFrame(frame); };
      requestAnimationFrame(frame);`);
    await (await app.driver.findElement(By.css('.composer textarea'))).sendKeys('写一个很长的回答', Key.ENTER);
    await app.driver.wait(async () => (await page('return window.__drawn.at')) > 0, 170000, 'the answer was never drawn whole');
    const drawnAt = await page('return window.__drawn.at');
    const rec = await page(stopTrips);
    assert.equal(rec.failed, undefined, `a round trip failed: ${rec.failed}`);
    const trips = rec.trips.filter((t) => t.at >= reply.written[0] && t.at <= drawnAt).map((t) => t.ms);
    const drawnAfterLast = drawnAt - reply.written.at(-1);
    const found = await page(BUBBLE_STATE, true);
    console.log(`${name} (${answer.length} characters): drawn ${drawnAfterLast} ms after the last piece; ${trips.length} round trips ` +
      `while drawn, median ${f(median(trips))} ms, max ${f(Math.max(...trips))} ms, against idle median ${f(median(idle))} ms; ` +
      `the bubble holds ${found.chars} characters in ${found.elements} elements`);
    assert.deepEqual(missing(found, expect), []);
    // The page answered while it drew: commands went and came back during the drawing.
    assert.ok(trips.length >= 3, `only ${trips.length} round trips while it was drawn`);
    // Time bounds far above the goals (2 s, 3× idle) for a loaded machine, below a page that freezes.
    assert.ok(drawnAfterLast < 15000, `drawn ${drawnAfterLast} ms after the last piece`);
    assert.ok(Math.max(...trips) < 5000, `a round trip took ${f(Math.max(...trips))} ms`);

    // Its end in view: the list sat at its bottom when it was sent and stays there as the answer
    // draws itself after its turn ended. And its code block's 复制 takes the whole code.
    fs.mkdirSync(shots, { recursive: true });
    // The list's own smooth scroll at the turn's end may still be under way: its place once still.
    const below = await page(`const l = document.querySelector('.message-list');
      return new Promise((r) => { let last = -1; let still = 0; const end = Date.now() + 3000;
        const look = () => { const top = l.scrollTop; still = top === last ? still + 1 : 0; last = top;
          if (still >= 6 || Date.now() > end) r(l.scrollHeight - l.scrollTop - l.clientHeight); else setTimeout(look, 50); };
        look(); });`);
    assert.ok(below <= 2, `the list is ${below} px above its bottom`);
    fs.writeFileSync(path.join(shots, `${shot}-1200x800.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
    if (expect.code) {
      const copied = await page(`const b = [...document.querySelectorAll('.message.is-assistant')].at(-1);
        const code = b.querySelector('.code-block pre code');
        code.scrollIntoView({ block: 'start' });
        return new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(code.textContent.length), 100)));`);
      assert.equal(copied, expect.code);
      fs.writeFileSync(path.join(shots, `${shot}-start-1200x800.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
    }
    assert.ok(await page("return !!document.querySelector('.composer textarea') && !document.querySelector('[data-render-error]')"));
  });
}

// Huge answers in the real window: a 2 MB code block with a 3,000-row table and 2,000 footnotes, and
// 1.75 M characters on one line. While such an answer is drawn the page must keep answering (its
// round trips through the bridge, taken every 100 ms, against the same idle in this run) and the
// whole answer must be on screen soon after its last piece arrived. The figures are printed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { launch, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text } from './fake_provider.js';

const WAIT = 15000;
let app;
let provider;

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await app.driver.wait(until.elementLocated(By.css('.composer textarea')), WAIT)), WAIT);
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

function codeTableFootnotes() {
  const code = [];
  for (let i = 0; size(code) < 2_000_000; i++) code.push(`  let value_${i} = compute(${i}, "${'x'.repeat(40)}"); // 第 ${i} 行`);
  const rows = ['| 序号 | 名称 | 数值 | 注 |', '|---|---|---:|---|'];
  for (let i = 0; i < 3000; i++) rows.push(`| ${i} | 项目 ${i} | ${i * 7} | 见脚注[^${(i % 2000) + 1}] |`);
  const notes = [];
  for (let i = 1; i <= 2000; i++) notes.push(`[^${i}]: 第 ${i} 条脚注的说明文字。`);
  return `开始。\n\n\`\`\`js\n${code.join('\n')}\n\`\`\`\n\n${rows.join('\n')}\n\n${notes.join('\n')}\n\n〔完〕`;
}
function size(lines) {
  let n = 0;
  for (const l of lines) n += l.length + 1;
  return n;
}
const oneLine = () => `${'这是一行没有换行的很长的文字，'.repeat(116_667)}〔完〕`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const f = (x) => x.toFixed(1);

// Besides the round trips, the lateness of a 50 ms timer in the page: its own main thread's stalls.
const PAGE_TRIPS = `const rec = window.__trips = { trips: [], late: [], run: true };
  (async () => { while (rec.run) { const t = performance.now(); await new Promise((r) => setTimeout(r, 50)); rec.late.push({ at: Date.now(), ms: performance.now() - t - 50 }); } })();
  (async () => { while (rec.run) { const at = Date.now(); const t = performance.now();
    await window.__VEXALO_IPC__.invoke('list_sessions', { limit: 1 }); rec.trips.push({ at, ms: performance.now() - t });
    await new Promise((r) => setTimeout(r, 100)); } })();`;
const stopTrips = 'const r = window.__trips; r.run = false; return r.trips;';
const stopLate = 'return window.__trips.late;';

const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'render');

for (const [name, make, shot] of [['a 2 MB code block, a 3,000-row table and 2,000 footnotes', codeTableFootnotes, 'huge-code-table'], ['1.75 M characters on one line', oneLine, 'huge-one-line']]) {
  test(`${name}: the page keeps answering while it is drawn, and it is drawn soon after it arrived`, { timeout: 180000 }, async () => {
    const page = (script, ...args) => app.driver.executeScript(script, ...args);
    await (await app.driver.findElement(By.css('.session-new'))).click();
    await app.driver.wait(async () => (await page("return document.querySelectorAll('.message-list .message.is-user').length")) === 0, WAIT);
    const answer = make();
    const pieces = [];
    for (let i = 0; i < answer.length; i += 65536) pieces.push(answer.slice(i, i + 65536));
    provider.reset();
    const reply = text(pieces);
    reply.written = [];
    provider.script(reply);

    // Idle first: the page's round trips for two seconds.
    await page(PAGE_TRIPS);
    await page('return new Promise((r) => setTimeout(r, 2000))');
    const idle = (await page(stopTrips)).map((t) => t.ms);

    await page(PAGE_TRIPS + `
      const s = window.__drawn = { at: 0 };
      const frame = () => {
        const b = [...document.querySelectorAll('.message.is-assistant')].at(-1);
        if (b && b.dataset.messageId !== 'welcome' && !b.classList.contains('is-sending') && b.querySelector('.bubble')?.textContent.includes('〔完〕')) {
          s.at = Date.now();
          return;
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);`);
    await (await app.driver.findElement(By.css('.composer textarea'))).sendKeys('写一个很长的回答', Key.ENTER);
    await app.driver.wait(async () => (await page('return window.__drawn.at')) > 0, 170000, 'the answer was never drawn');
    const drawnAt = await page('return window.__drawn.at');
    const trips = (await page(stopTrips)).filter((t) => t.at >= reply.written[0] && t.at <= drawnAt).map((t) => t.ms);
    const late = (await page(stopLate)).filter((t) => t.at >= reply.written[0] && t.at <= drawnAt).map((t) => t.ms);
    const drawnAfterLast = drawnAt - reply.written.at(-1);
    const idleMed = median(idle);
    console.log(`${name} (${answer.length} characters in ${pieces.length} pieces): drawn ${drawnAfterLast} ms after the last piece ` +
      `(${drawnAt - reply.written[0]} ms after the first); page round trip while drawing median ${f(median(trips))} ms, ` +
      `max ${f(Math.max(...trips))} ms over ${trips.length} trips, against idle median ${f(idleMed)} ms ` +
      `(${f(median(trips) / idleMed)}× median, ${f(Math.max(...trips) / idleMed)}× max); the page's own timer late by ` +
      `median ${f(median(late))} ms, max ${f(Math.max(...late))} ms`);
    // What the page holds of the answer is bounded whatever its size: the parts near the view.
    const inPage = await page(`const b = [...document.querySelectorAll('.message.is-assistant')].at(-1).querySelector('.bubble');
      return { chars: b.textContent.length, elements: b.querySelectorAll('*').length };`);
    console.log(`  the bubble holds ${inPage.chars} characters in ${inPage.elements} elements`);
    fs.mkdirSync(shots, { recursive: true });
    await app.driver.manage().window().setRect({ width: 1200, height: 800 });
    await page('return new Promise((r) => requestAnimationFrame(() => setTimeout(r, 200)))');
    fs.writeFileSync(path.join(shots, `${shot}-1200x800.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
    assert.ok(inPage.chars < 200_000 && inPage.elements < 1000, JSON.stringify(inPage));
    // Time bounds far above the goals (2 s, 3× idle) for a loaded machine, below a page that freezes.
    assert.ok(drawnAfterLast < 15000, `drawn ${drawnAfterLast} ms after the last piece`);
    assert.ok(Math.max(...trips) < 5000, `a round trip took ${f(Math.max(...trips))} ms`);
    assert.ok(await page("return !!document.querySelector('.composer textarea') && !document.querySelector('[data-render-error]')"));
  });
}

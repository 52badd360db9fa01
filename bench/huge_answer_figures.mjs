// Figures of a huge answer in the real window, against a loopback fake model: a 2 MB code block
// with a 3,000-row table and 2,000 footnotes, and 1.75 M characters on one line
// (tests/e2e/huge_answers.js). Each pair is, in one session of the window, a stretch of idle
// followed by one such answer streamed in 64 KB pieces and drawn:
//   drawn after the last piece   the fake model's last write to the first frame after the bubble
//                                holds the whole answer (its turn ended, its Markdown done drawing)
//   round trip                   a cheap command through the page's bridge (list_sessions, limit 1),
//                                one every TRIP_GAP_MS, timed in the page; those taken while the
//                                answer streamed and was drawn against those of the idle stretch
//                                just before, per pair: the median, and the worst
//   timer lateness               how late a 20 ms timer of the page fires over the same stretches
// Each pair's ratio is its render stretch over its idle one; the row gives the median of the per-pair
// ratios with their range. The work is checked after every render: the code block's characters, the
// rows, the footnotes and the long line are all in the page, else the run fails.
//   bench/huge_answer_figures.sh               (runs this under the display of scripts/headless.sh)
//   HUGE_PAIRS     pairs for each answer (default 5, at least 5)
//   HUGE_IDLE_MS   the idle stretch of a pair (default 1500)
//   HUGE_ANSWERS   which answers, by index, comma-separated (default 0,1)
// Prints the rows, then one line "huge-figures {json}".
import { By, Key, until, launch, bindGeneral, openWithGuideDone } from '../tests/e2e/rig.js';
import { startFakeProvider, text } from '../tests/e2e/fake_provider.js';
import { HUGE_ANSWERS, BUBBLE_STATE, piecesOf, missing } from '../tests/e2e/huge_answers.js';
import os from 'node:os';

const PAIRS = Math.max(5, Number(process.env.HUGE_PAIRS ?? 5));
const IDLE_MS = Number(process.env.HUGE_IDLE_MS ?? 1500);
const TRIP_GAP_MS = 50;
const WANT = (process.env.HUGE_ANSWERS ?? '0,1').split(',').map(Number);
const LIMIT_MS = 20 * 60 * 1000;
const WAIT = 15000;
setTimeout(() => {
  console.error(`huge answer figures: not done within ${LIMIT_MS / 60000} minutes`);
  process.exit(1);
}, LIMIT_MS).unref();

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => { const s = sorted(xs); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };
const spread = (xs, d = 1) => `${median(xs).toFixed(d)} [${Math.min(...xs).toFixed(d)}–${Math.max(...xs).toFixed(d)}]`;
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');

// The page's probes: round trips through the bridge and a timer's lateness, each with its wall time.
const START_PROBES = `const rec = window.__probes = { trips: [], late: [], run: true };
  (async () => { while (rec.run) { const t = performance.now(); await new Promise((r) => setTimeout(r, 20)); rec.late.push({ at: Date.now(), ms: performance.now() - t - 20 }); } })();
  (async () => { while (rec.run) { const at = Date.now(); const t = performance.now();
    const r = await window.__VEXALO_IPC__.invoke('list_sessions', { limit: 1 }); if (!r.ok) rec.failed = r.error;
    rec.trips.push({ at, ms: performance.now() - t });
    await new Promise((r) => setTimeout(r, ${TRIP_GAP_MS})); } })();`;
const STOP_PROBES = 'const r = window.__probes; r.run = false; return r;';
// The frame in which the last answer is first drawn whole, by wall time.
const WATCH_DRAWN = `const s = window.__drawn = { at: 0 };
  const state = () => { ${BUBBLE_STATE} };
  const frame = () => { if (state(false).drawn) { s.at = Date.now(); return; } requestAnimationFrame(frame); };
  requestAnimationFrame(frame);`;

const provider = await startFakeProvider();
const app = await launch();
const page = (script, ...args) => app.driver.executeScript(script, ...args);
const results = [];
try {
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  await app.driver.wait(until.elementIsEnabled(await app.driver.wait(until.elementLocated(By.css('.composer textarea')), WAIT)), WAIT);
  for (const index of WANT) {
    const { name, make } = HUGE_ANSWERS[index];
    const { text: answer, expect } = make();
    const pieces = piecesOf(answer);
    const pairs = [];
    for (let k = 0; k < PAIRS; k++) {
      await (await app.driver.findElement(By.css('.session-new'))).click();
      await app.driver.wait(async () => (await page("return document.querySelectorAll('.message-list .message.is-user').length")) === 0, WAIT);
      provider.reset();
      const reply = text(pieces);
      reply.written = [];
      provider.script(reply);
      await page(START_PROBES);
      await page(`return new Promise((r) => setTimeout(r, ${IDLE_MS}))`);
      const idle = await page(STOP_PROBES);
      await page(START_PROBES + WATCH_DRAWN);
      await (await app.driver.findElement(By.css('.composer textarea'))).sendKeys('写一个很长的回答', Key.ENTER);
      await app.driver.wait(async () => (await page('return window.__drawn.at')) > 0, 120000, `${name}: never drawn whole`);
      const drawnAt = await page('return window.__drawn.at');
      const busy = await page(STOP_PROBES);
      if (idle.failed || busy.failed) throw new Error(`a round trip failed: ${idle.failed ?? busy.failed}`);
      const found = await page(`${BUBBLE_STATE}`, true);
      const wrong = missing(found, expect);
      if (wrong.length) throw new Error(`${name}: the page does not hold the whole answer: ${wrong.join('; ')}`);
      const from = reply.written[0];
      const inRender = (xs) => xs.filter((t) => t.at >= from && t.at <= drawnAt).map((t) => t.ms);
      const trips = inRender(busy.trips);
      const late = inRender(busy.late);
      const idleTrips = idle.trips.map((t) => t.ms);
      const idleLate = idle.late.map((t) => t.ms);
      if (trips.length < 3) throw new Error(`${name}: only ${trips.length} round trips while it was drawn`);
      const pair = {
        drawnAfterLast: drawnAt - reply.written.at(-1), drawnAfterFirst: drawnAt - from,
        trip: median(trips), tripMax: Math.max(...trips), idleTrip: median(idleTrips), trips: trips.length,
        late: median(late), lateMax: Math.max(...late), idleLate: median(idleLate),
        chars: found.chars, elements: found.elements,
      };
      pairs.push(pair);
      console.error(`  ${name} #${k + 1}: drawn ${pair.drawnAfterLast} ms after the last piece (${pair.drawnAfterFirst} after the first); ` +
        `trip ${pair.trip.toFixed(1)} ms (worst ${pair.tripMax.toFixed(1)}, ${pair.trips} trips) against idle ${pair.idleTrip.toFixed(1)} ms; ` +
        `timer late ${pair.late.toFixed(1)} ms (worst ${pair.lateMax.toFixed(1)}) against ${pair.idleLate.toFixed(1)} ms; load ${load()}`);
    }
    const col = (f) => pairs.map(f);
    const row = {
      answer: name, characters: answer.length, pieces: pieces.length, pairs: pairs.length, load: load(),
      drawnAfterLastMs: col((p) => p.drawnAfterLast), drawnAfterFirstMs: col((p) => p.drawnAfterFirst),
      tripMs: col((p) => p.trip), idleTripMs: col((p) => p.idleTrip),
      tripRatio: col((p) => p.trip / p.idleTrip), worstTripRatio: col((p) => p.tripMax / p.idleTrip),
      lateMs: col((p) => p.late), worstLateMs: col((p) => p.lateMax),
      domChars: pairs[0].chars, domElements: pairs[0].elements,
    };
    results.push(row);
    console.log(`${name} (${row.characters} characters in ${row.pieces} pieces, ${row.pairs} pairs, load ${row.load}):`);
    console.log(`  drawn after the last piece: ${spread(row.drawnAfterLastMs, 0)} ms (after the first: ${spread(row.drawnAfterFirstMs, 0)} ms); goal 2000 ms`);
    console.log(`  round trip while drawn: ${spread(row.tripMs)} ms against idle ${spread(row.idleTripMs)} ms; per pair ${spread(row.tripRatio, 2)} ×${row.pairs} (goal 3), worst trip over idle ${spread(row.worstTripRatio, 1)}`);
    console.log(`  the page's 20 ms timer late by ${spread(row.lateMs)} ms while drawn (worst ${spread(row.worstLateMs)} ms)`);
    console.log(`  checked: the bubble holds ${row.domChars} characters in ${row.domElements} elements, every row, footnote and character of the answer`);
  }
} finally {
  await app.stop();
  await provider.close();
}
console.log(`huge-figures ${JSON.stringify(results)}`);

// Saves the program's settled first view as a static page: the same markup and stylesheets, no
// scripts. The start-up bench serves it with the bare window (vexalo-bare-window DIR) as the floor
// that draws what the program draws.
//   node bench/lib/first_view_snapshot.mjs HOME OUT_DIR DIST_DIR [BINARY]
// The program (default the harness build) starts under WebDriver with HOME, the home the timed runs
// use, gets a model bound and passes the first-start guide; once its page has stayed unchanged for a while, its document is saved as OUT_DIR/index.html
// beside a copy of the page build's files (stylesheets, images, fonts). Form values are written
// into the markup so the copy shows them; the chat's scroll position is kept as a note on stdout
// (a page without scripts opens at the top).
import fs from 'node:fs';
import path from 'node:path';
import { launch, inPage, harness, openWithGuideDone, bindGeneral } from '../../tests/e2e/rig.js';

const [home, out, dist, binary = harness] = process.argv.slice(2);
if (!home || !out || !dist) {
  console.error('usage: first_view_snapshot.mjs HOME OUT_DIR DIST_DIR [BINARY]');
  process.exit(2);
}
// Settled: the same markup over this long, after the fonts are in.
const QUIET_MS = 1500;
const LIMIT_MS = 30000;

const app = await launch({ home, binary });
try {
  // The first-start guide is passed once, as a user does: the timed starts after this one show the
  // view a user meets on every later start (the page keeps the guide's flags in its storage, which
  // WebKit writes out within a moment; the wait below gives it that before the program ends).
  // A model is bound too (to an address nothing answers: no start asks it), so the composer is open.
  await bindGeneral(app.driver, 'http://127.0.0.1:9/v1');
  await openWithGuideDone(app.driver);
  const saved = await inPage(app.driver, `
    const [quietMs, limitMs] = args;
    await document.fonts.ready;
    const end = performance.now() + limitMs;
    let last = document.documentElement.outerHTML;
    let since = performance.now();
    while (performance.now() - since < quietMs) {
      if (performance.now() > end) throw new Error('the first view did not settle within ' + limitMs + ' ms');
      await new Promise((r) => setTimeout(r, 100));
      const now = document.documentElement.outerHTML;
      if (now !== last) { last = now; since = performance.now(); }
    }
    const scrolled = [...document.querySelectorAll('*')].filter((e) => e.scrollTop > 0).length;
    const copy = document.documentElement.cloneNode(true);
    const live = document.documentElement.querySelectorAll('textarea, input');
    copy.querySelectorAll('textarea, input').forEach((e, i) => {
      const from = live[i];
      if (e.tagName === 'TEXTAREA') e.textContent = from.value;
      else if (from.type === 'checkbox' || from.type === 'radio') { if (from.checked) e.setAttribute('checked', ''); else e.removeAttribute('checked'); }
      else e.setAttribute('value', from.value);
    });
    copy.querySelectorAll('script, link[rel="modulepreload"]').forEach((e) => e.remove());
    // Handlers written as attributes are scripts too.
    copy.querySelectorAll('*').forEach((e) => { for (const a of [...e.attributes]) if (/^on/i.test(a.name)) e.removeAttribute(a.name); });
    return { html: '<!doctype html>\\n' + copy.outerHTML, scrolled, sheets: document.styleSheets.length };`, QUIET_MS, LIMIT_MS);
  if (saved.error) throw new Error(saved.error);
  fs.rmSync(out, { recursive: true, force: true });
  fs.cpSync(dist, out, { recursive: true });
  fs.writeFileSync(path.join(out, 'index.html'), saved.value.html);
  console.log(`static first view saved: ${saved.value.html.length} characters of markup, ${saved.value.sheets} stylesheets, ${saved.value.scrolled} scrolled elements (not kept)`);
} finally {
  await app.stop();
}

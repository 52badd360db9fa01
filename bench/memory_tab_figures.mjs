// Figure of the memory tab in the real window: with N entries loaded into the tab (the first page
// and then "继续加载更多记忆" until all are in), a term typed into the search box re-filters the list.
// The back end keeps at most 2,000 entries (older ones are dropped on create), so N is 2,000, all
// created through the real command. (The page's bridge object is frozen, so no stand-in list can be
// slipped under the real page.) Measured in the page: from the moment the search's debounce fires
// (its timer callback starts) to the list's DOM being updated (the first mutation record after it),
// and to the next animation frame after that. Floor: 50 ms for the re-render.
import { By, Key, until, launch, inPage } from '../tests/e2e/rig.js';

const STORE_LIMIT = 2000;
const RUNS = 9;
const FLOOR_MS = 50;
const SEARCH_DELAY_MS = 200;

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => { const s = sorted(xs); return s[Math.floor((s.length - 1) / 2)]; };
const fmt = (xs) => `${median(xs).toFixed(1)} ms [${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}]`;

async function figureWith(d, ENTRIES) {
  await d.get('app://localhost/');
  await d.wait(() => d.executeScript('return document.readyState === "complete" && !!window.__VEXALO_IPC__'), 20000);
  // Into the tab within the page.
  await d.executeScript("history.pushState({}, '', '/settings?tab=memory'); dispatchEvent(new PopStateEvent('popstate'));");
  await d.wait(until.elementLocated(By.css('[data-testid="memory-list-title"]')), 20000);
  const title = { getText: () => d.executeScript('const t = document.querySelector(\'[data-testid="memory-list-title"]\'); return t ? t.textContent : "";') };
  await d.wait(async () => /（\d+）/.test(await title.getText()), 60000, 'the entry list did not load');
  console.error(`list: ${await title.getText()}`);
  for (let round = 0; ; round++) {
    const text = await title.getText();
    if (text.includes(`（${ENTRIES}）`)) break;
    if (round > 200) throw new Error(`the list stays at ${text}`);
    const more = await d.findElements(By.xpath('//button[normalize-space(.)="继续加载更多记忆"]'));
    if (more.length === 0) {
      await d.sleep(50);
      continue;
    }
    const before = text;
    await d.executeScript('arguments[0].click()', more[0]);
    await d.wait(async () => (await title.getText()) !== before, 60000, `no more entries after ${before}`);
    console.error(`loaded: ${await title.getText()}`);
  }

  // Timers of the search's delay report when their callback starts; mutations of the entries card
  // and the following frame are recorded.
  await d.executeScript(`
    const rec = window.__memFig = { fired: null, mutated: null, frame: null };
    const real = window.setTimeout.bind(window);
    window.setTimeout = (cb, ms, ...rest) => real(typeof cb === 'function' && ms === ${SEARCH_DELAY_MS}
      ? (...a) => { rec.fired = performance.now(); rec.mutated = null; rec.frame = null; return cb(...a); } : cb, ms, ...rest);
    const card = document.querySelector('[data-testid="memory-entries"]');
    new MutationObserver(() => {
      if (rec.fired === null || rec.mutated !== null) return;
      rec.mutated = performance.now();
      requestAnimationFrame(() => { rec.frame = performance.now(); });
    }).observe(card, { childList: true, subtree: true, characterData: true });`);

  const search = await d.findElement(By.css('input[aria-label="搜索记忆"]'));
  const render = [];
  const toFrame = [];
  for (let run = 0; run < RUNS; run++) {
    const term = run % 2 === 0 ? '蓝鲸计划' : '';
    await d.executeScript('window.__memFig.fired = null');
    await search.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    if (term) await search.sendKeys(term);
    const expected = term ? `（${ENTRIES / 10} / ${ENTRIES}）` : `（${ENTRIES}）`;
    await d.wait(async () => (await title.getText()).includes(expected), 20000, `the list did not show ${expected}`);
    const r = await d.wait(async () => {
      const v = await d.executeScript('return window.__memFig');
      return v.frame !== null ? v : null;
    }, 20000, 'no frame after the list changed');
    if (term) {
      render.push(r.mutated - r.fired);
      toFrame.push(r.frame - r.fired);
    }
  }
  const shownCards = await d.executeScript('return document.querySelectorAll(\'[data-testid="memory-card"]\').length');
  console.log(`memory tab, ${ENTRIES} entries loaded (created through the back end), filtering on a typed term (${render.length} runs, ${ENTRIES / 10} matches, ${shownCards} cards in the DOM after the last run):`);
  console.log(`  debounce fired → list updated: ${fmt(render)}; floor ${FLOOR_MS} ms, ratio ${(median(render) / FLOOR_MS).toFixed(2)}`);
  console.log(`  debounce fired → next frame:   ${fmt(toFrame)}`);
}

const app = await launch();
try {
  const d = app.driver;
  await d.manage().window().setRect({ width: 1200, height: 800 });
  await d.manage().setTimeouts({ script: 900000 });
  // The entries, created through the same command the tab uses; every tenth carries the term.
  const started = Date.now();
  const made = await inPage(d, `
    let ok = 0;
    for (let i = 0; i < ${STORE_LIMIT}; i++) {
      const r = await window.__VEXALO_IPC__.invoke('create_memory_entry_cmd', { req: {
        title: '记忆条目 ' + i, content: (i % 10 === 0 ? '包含关键词 蓝鲸计划 的条目 ' : '普通的记忆正文 ') + i,
        tags: ['bench', 'tag' + (i % 7)], source: 'manual', memory_type: ['semantic', 'procedural', 'episodic'][i % 3], scope: 'global' } });
      if (r && r.ok) ok++;
    }
    return ok;`);
  if (made.error || made.value !== STORE_LIMIT) throw new Error(`created ${JSON.stringify(made)}`);
  console.error(`created ${STORE_LIMIT} entries in ${((Date.now() - started) / 1000).toFixed(0)} s`);

  await figureWith(d, STORE_LIMIT);
} finally {
  await app.stop();
}

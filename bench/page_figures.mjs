// Figures of the chat page in the real window, against the real back end and the loopback fake
// model provider of the end-to-end suite:
//   1. a 20,000-character answer streamed in 1,000 pieces: the time from a chunk event reaching the
//      page (and from the provider writing a piece) to that text on screen, and the frame times
//      while it streams;
//   2. opening a stored session of 5,000 messages: the time to the first paint of its last 200;
//   3. the task tab with 100 and 10,000 stored sessions: the click to drawn rows, a scroll frame and a
//      search keystroke, each beside the same rows as a static page in the same window, and the
//      opening once the back end's scan of the session folders has expired;
//   4. sessions of 600 and 5,000 messages where every other answer is a 2 KB Markdown text with code blocks
//      and a table: the frames painted in 4 s of wheel scrolling beside the same length of plain
//      text, the wheel's travel beside a plain static page turned by the same notches, and its
//      opening time beside a short session.
//   5. a 77,000-character Markdown answer streamed in 6,000 chunks into the rich sessions of 600 and
//      5,000 messages: the answer drawn against the stream's own duration, and the round trips while
//      it streams against idle.
// PAGE_FIGURES=stream,open,tasks,rich,richstream picks some of them (the stream always runs: its stored turn is
// the template of the generated sessions).
// The times on screen are taken at the first animation frame whose document holds the text.
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until, launch, inPage, invoke, bindGeneral, openWithGuideDone, x11, programWindows } from '../tests/e2e/rig.js';
import { startFakeProvider, text } from '../tests/e2e/fake_provider.js';
import { descendants } from './proc_tree.mjs';

const PIECES = 1000;
const PIECE_CHARS = 20;
const PIECE_GAP_MS = 4;
const SESSION_MESSAGES = 5000;
const OPEN_RUNS = 7;

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pct = (xs, p) => { const s = sorted(xs); return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)]; };
const median = (xs) => pct(xs, 50);
const ms = (v) => `${v.toFixed(1)} ms`;

// Piece k carries the marker 〔k〕, so the page can tell how far the shown text has got. The answer
// has headings, paragraphs and list items, like a long real answer.
function piece(k) {
  const marker = `〔${k}〕`;
  let head = '';
  if (k % 100 === 0) head = `## 第 ${k / 100 + 1} 节\n\n`;
  else if (k % 100 >= 50 && k % 100 < 60) head = '\n- ';
  const filler = '流式输出的正文内容用于测量页面跟随速度'.repeat(2);
  let body = marker + filler.slice(0, PIECE_CHARS - marker.length - head.length);
  if (k % 10 === 9) body = body.slice(0, -2) + '。\n\n';
  return head + body;
}

// CPU time (user + system, in clock ticks of 10 ms) of the program, its web processes and the X
// server, by process name.
function cpuTicks(pids) {
  const out = {};
  for (const p of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      out[name] = (out[name] ?? 0) + Number(f[11]) + Number(f[12]);
    } catch { /* gone */ }
  }
  return out;
}
function watchedProcesses() {
  const { id } = programWindows()[0];
  const pid = Number(x11('xdotool', ['getwindowpid', id]).trim());
  // The display of this run only (its lock names it), not every Xvfb of the machine.
  const display = /^:(\d+)/.exec(process.env.DISPLAY ?? '')?.[1];
  const xvfb = display ? [Number(fs.readFileSync(`/tmp/.X${display}-lock`, 'utf8').trim())] : [];
  return [pid, ...descendants(pid), ...xvfb];
}

async function streamFigure(app, provider) {
  const pieces = Array.from({ length: PIECES }, (_, k) => piece(k));
  const total = pieces.join('').length;
  const reply = text(pieces, { delayMs: PIECE_GAP_MS });
  reply.written = [];
  provider.script(reply);

  // The page's side: chunk events with the last marker they carry, and per animation frame its time
  // and the highest marker in the document. Long tasks are recorded where the engine reports them.
  await app.driver.executeScript(`
    const rec = window.__fig = { chunks: [], frames: [], longTasks: [], longTaskSupported: false, done: false };
    const markers = (s) => { const all = s.match(/〔\\d+〕/g); return all ? Number(all[all.length - 1].slice(1, -1)) : -1; };
    rec.off = window.__VEXALO_IPC__.listen('chat-stream-chunk', (p) => rec.chunks.push({ t: performance.now(), last: markers(p.chunk || '') }));
    try {
      if ((PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
        rec.longTaskSupported = true;
        new PerformanceObserver((l) => { for (const e of l.getEntries()) rec.longTasks.push(e.duration); }).observe({ entryTypes: ['longtask'] });
      }
    } catch (e) { /* not offered */ }
    let shown = -1;
    let last = performance.now();
    const frame = (now) => {
      const bubble = [...document.querySelectorAll('.message.is-assistant')].at(-1);
      const text = bubble && bubble.dataset.messageId !== 'welcome' ? bubble.textContent : '';
      while (text.includes('〔' + (shown + 1) + '〕')) shown++;
      rec.frames.push({ t: now, wall: Date.now(), delta: now - last, shown });
      last = now;
      if (!rec.done) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`);

  // The frame times of the idle page first, as the baseline of this display.
  const idle = await inPage(app.driver, `
    const deltas = [];
    let last = await new Promise((r) => requestAnimationFrame(r));
    const end = last + 1000;
    while (last < end) { const now = await new Promise((r) => requestAnimationFrame(r)); deltas.push(now - last); last = now; }
    return deltas;`);
  if (idle.error) throw new Error(idle.error);

  const pids = watchedProcesses();
  const cpuBefore = cpuTicks(pids);
  const nodeBefore = process.cpuUsage();
  const area = await app.driver.wait(until.elementLocated(By.css('.composer textarea')), 15000);
  await area.sendKeys('写一篇两万字的长文', Key.ENTER);
  await app.driver.wait(() => app.driver.executeScript(
    `const f = window.__fig.frames; return f.length > 0 && f[f.length - 1].shown >= ${PIECES - 1}
       && !document.querySelector('.message.is-assistant.is-sending');`), 60000, 'the long answer did not finish');
  const cpuAfter = cpuTicks(pids);
  const nodeCpu = process.cpuUsage(nodeBefore);
  const rec = await app.driver.executeScript('window.__fig.done = true; window.__fig.off(); delete window.__fig.off; return window.__fig;');

  const firstFrameShowing = (k, key) => rec.frames.find((f) => f.shown >= k)?.[key];
  const eventLatency = rec.chunks.filter((c) => c.last >= 0).map((c) => firstFrameShowing(c.last, 't') - c.t);
  const providerLatency = reply.written.slice(0, PIECES).map((w, k) => firstFrameShowing(k, 'wall') - w);
  // Frames from the first text to the end of the turn.
  const firstText = rec.frames.findIndex((f) => f.shown >= 0);
  const deltas = rec.frames.slice(firstText + 1).map((f) => f.delta);
  const duration = (rec.frames.at(-1).t - rec.frames[firstText].t) / 1000;
  console.log(`streaming a ${total}-character answer (${PIECES} pieces, one every ${PIECE_GAP_MS} ms; ${rec.chunks.length} chunk events reached the page in ${duration.toFixed(1)} s):`);
  console.log(`  chunk event in the page to its text on screen: median ${ms(median(eventLatency))}, p99 ${ms(pct(eventLatency, 99))}, max ${ms(Math.max(...eventLatency))}`);
  console.log(`  provider write to its text on screen: median ${ms(median(providerLatency))}, p99 ${ms(pct(providerLatency, 99))}`);
  const over = deltas.filter((d) => d > 50).length;
  console.log(`  frames: ${deltas.length}, median ${ms(median(deltas))}, p99 ${ms(pct(deltas, 99))}, longest ${ms(Math.max(...deltas))}, ${over} longer than 50 ms (target: none)`);
  console.log(`  idle page frames for comparison: median ${ms(median(idle.value))}, longest ${ms(Math.max(...idle.value))}`);
  // Frame times by how far the answer had got: a cost that grows with the shown text shows here.
  const streamed = rec.frames.slice(firstText + 1);
  const quarters = [0, 1, 2, 3].map((q) => streamed.filter((f) => Math.floor((f.shown / PIECES) * 4) === q).map((f) => f.delta));
  console.log(`  longest frame per quarter of the answer: ${quarters.map((d, q) => `${q * 25}–${q * 25 + 25} %: ${d.length ? ms(Math.max(...d)) : '-'}`).join(', ')}`);
  // One flush at full length, as the DOM sees it: the whole answer's HTML replaced and laid out.
  const relayout = await inPage(app.driver, `
    const md = [...document.querySelectorAll('.message.is-assistant .markdown')].at(-1);
    const html = md.innerHTML;
    const times = [];
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      md.innerHTML = html;
      md.getBoundingClientRect();
      document.body.offsetHeight;
      times.push(performance.now() - t);
    }
    return times;`);
  if (!relayout.error) console.log(`  replacing and laying out the whole ${total}-character answer once: median ${ms(median(relayout.value))}`);
  // The display's own cost: for one second every frame adds a character to the finished answer
  // straight in the document, without any page code, so each frame lays out and paints it again.
  const repaint = await inPage(app.driver, `
    const p = [...document.querySelectorAll('.message.is-assistant .markdown p')].at(-1);
    const node = p.appendChild(document.createTextNode(''));
    const deltas = [];
    let last = await new Promise((r) => requestAnimationFrame(r));
    const end = last + 1000;
    while (last < end) {
      node.data += '字';
      const now = await new Promise((r) => requestAnimationFrame(r));
      deltas.push(now - last);
      last = now;
    }
    node.remove();
    return deltas;`);
  if (!repaint.error) console.log(`  frames that only add one character to the finished answer's document: median ${ms(median(repaint.value))}, longest ${ms(Math.max(...repaint.value))}`);
  const cpu = Object.entries(cpuAfter).map(([name, t]) => [name, (t - (cpuBefore[name] ?? 0)) * 10]).filter(([, v]) => v > 0)
    .concat([['fake provider and driver (node)', Math.round((nodeCpu.user + nodeCpu.system) / 1000)]]);
  console.log(`  CPU time during the stream: ${cpu.map(([n, v]) => `${n} ${v} ms`).join(', ')}`);
  if (rec.longTaskSupported) {
    console.log(`  long tasks reported by the engine: ${rec.longTasks.length}${rec.longTasks.length ? `, longest ${ms(Math.max(...rec.longTasks))}` : ''}`);
  } else {
    console.log('  (the web engine does not report long tasks; the frame times above stand for them)');
  }
  return { over };
}

// A stored session of `count` messages, written like the back end writes them: the lines of a real
// exchange (stored by the turn above) are the template for every pair.
function writeLongSession(home, templateId, id, count) {
  const dir = path.join(home, '.vexalo/work/sessions');
  const lines = fs.readFileSync(path.join(dir, templateId, 'messages.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const user = lines.find((l) => l.role === 'user');
  const assistant = lines.find((l) => l.role === 'assistant');
  const out = [];
  const start = Date.parse('2026-01-01T00:00:00Z');
  for (let i = 0; i < count; i++) {
    const timestamp = new Date(start + i * 60000).toISOString();
    if (i % 2 === 0) {
      out.push(JSON.stringify({ ...user, content: `第 ${i} 条消息：请整理一下第 ${i / 2} 个需求的要点。`, timestamp }));
    } else {
      const content = `### 回复 ${i}\n\n这是第 ${i} 条消息，整理后的要点如下：\n\n- 目标：完成第 ${(i - 1) / 2} 个需求\n- 步骤：先分析，再执行，最后复核\n- 风险：无\n\n\`\`\`js\nconsole.log(${i});\n\`\`\`\n\n消息 #${i} 结束。`;
      const segments = (assistant.segments ?? []).filter((s) => s.type === 'text').slice(0, 1).map((s) => ({ ...s, content }));
      out.push(JSON.stringify({ ...assistant, content, timestamp, ...(assistant.segments ? { segments } : {}) }));
    }
  }
  const state = JSON.parse(fs.readFileSync(path.join(dir, templateId, 'state.json'), 'utf8'));
  fs.mkdirSync(path.join(dir, id), { recursive: true });
  fs.writeFileSync(path.join(dir, id, 'messages.jsonl'), out.join('\n') + '\n');
  fs.writeFileSync(path.join(dir, id, 'state.json'), JSON.stringify({ ...state, id, message_count: count, title: '五千条消息', state: 'completed' }, null, 2));
}

// Opens a session through an address change inside the page (what a click in the sidebar does) and
// waits for the first frame that shows its newest message inside the list.
async function openFigure(app, id, count) {
  const lastMarker = `消息 #${count - 1} 结束。`;
  const times = [];
  for (let run = 0; run < OPEN_RUNS; run++) {
    const r = await inPage(app.driver, `
      const [id, marker] = args;
      const go = (url) => { history.pushState({}, '', url); window.dispatchEvent(new PopStateEvent('popstate')); };
      const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
      go('/?new_task=' + crypto.randomUUID());
      while (document.querySelectorAll('.message-list .message').length !== 1) await nextFrame();
      await nextFrame();
      const t0 = performance.now();
      go('/?session=' + id + '&switch_token=' + crypto.randomUUID());
      for (;;) {
        await nextFrame();
        // The newest message is in the document and inside the visible part of the list.
        const list = document.querySelector('.message-list');
        const newest = list && [...list.querySelectorAll('.message')].at(-1);
        if (newest && newest.textContent.includes(marker)) {
          const a = list.getBoundingClientRect();
          const b = newest.getBoundingClientRect();
          if (b.bottom > a.top && b.top < a.bottom) break;
        }
        if (performance.now() - t0 > 20000) {
          const ms = [...document.querySelectorAll('.message-list .message')];
          throw new Error('the session did not open: ' + location.href + ' ' + ms.length + ' ' + JSON.stringify(ms.slice(-2).map((m) => m.textContent.slice(0, 80))) + ' ' + sessionStorage.getItem('vexalo.current-session-id'));
        }
      }
      const painted = performance.now() - t0;
      return { painted, hint: document.querySelector('.history-hint')?.textContent ?? '',
               rendered: document.querySelectorAll('.message-list .message').length };`, id, lastMarker);
    if (r.error) throw new Error(r.error);
    times.push(r.value.painted);
    if (run === 0) console.log(`opening a session of ${count} messages (${r.value.hint}; ${r.value.rendered} bubbles rendered of the window):`);
  }
  const backend = [];
  for (let i = 0; i < 5; i++) {
    const r = await inPage(app.driver, `const t = performance.now();
      const d = await window.__VEXALO_IPC__.invoke('get_session_detail', { sessionId: args[0], messageLimit: 200 });
      return { ms: performance.now() - t, n: d.data.messages.length };`, id);
    backend.push(r.value.ms);
  }
  console.log(`  to the first paint of the last 200: first ${ms(times[0])}, median ${ms(median(times))}, max ${ms(Math.max(...times))} over ${OPEN_RUNS} opens (target: under 500 ms)`);
  console.log(`  of which get_session_detail with 200 messages through the bridge: median ${ms(median(backend))}`);
}

const only = process.env.PAGE_FIGURES ? new Set(process.env.PAGE_FIGURES.split(',')) : null;
const wanted = (name) => !only || only.has(name);
const spread = (xs) => `${median(xs).toFixed(1)} [${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}] ms`;
// Lists measured in turns (the k-th of each together) give the median of their per-pair ratios with
// the pairs' range; others only the ratio of their medians, which says so.
const ratio = (a, b) => {
  if (a.length !== b.length || !a.length) return `${(median(a) / median(b)).toFixed(2)}× of the medians`;
  const r = a.map((x, k) => x / b[k]);
  return `${median(r).toFixed(2)}× per pair [${Math.min(...r).toFixed(2)}–${Math.max(...r).toFixed(2)}], ${r.length} pairs${r.length < 5 ? ' (fewer than 5)' : ''}`;
};
const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// ---- the task tab ----

// `count` stored sessions in all, written like the back end writes them, from the stored turn's
// state file; the ones already there are kept.
function writeSessions(home, templateId, count) {
  const dir = path.join(home, '.vexalo/work/sessions');
  const state = JSON.parse(fs.readFileSync(path.join(dir, templateId, 'state.json'), 'utf8'));
  const line = fs.readFileSync(path.join(dir, templateId, 'messages.jsonl'), 'utf8').trim().split('\n')[0];
  const have = fs.readdirSync(dir).length;
  const start = Date.parse('2025-06-01T00:00:00Z');
  for (let i = have; i < count; i++) {
    const id = `bench-task-${String(i).padStart(5, '0')}`;
    const at = new Date(start + i * 60000).toISOString();
    fs.mkdirSync(path.join(dir, id), { recursive: true });
    fs.writeFileSync(path.join(dir, id, 'messages.jsonl'), line + '\n');
    fs.writeFileSync(path.join(dir, id, 'state.json'), JSON.stringify({ ...state, id, title: `基准任务 ${i}`, project_path: `/srv/bench/${i}`, created_at: at, updated_at: at, message_count: 1, state: i % 3 ? 'completed' : 'active' }, null, 2));
  }
}

// In the page: the settings view is shown; each run goes to another tab, clicks 任务管理 and waits
// for the frame that shows its rows and the count of all sessions; then scroll frames of the panel
// and search keystrokes. The floors: the settled tab's markup with only its visible rows, put into
// the same place as a static page (the panel hidden), replaced, scrolled and typed into the same
// way. A first opening warms the tab up and gives the floor's markup; after it, each run of the tab
// is followed by a run of its floor, and the scroll frames and keystrokes alternate in blocks.
const TASKS_IN_PAGE = `
  const [expected, runs, query, matching] = args;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const tab = () => document.querySelector('.settings-nav [data-tab-id="tasks"]');
  const other = document.querySelector('.settings-nav [data-tab-id]:not([data-tab-id="tasks"])');
  const total = () => document.querySelector('[data-testid="task-counts"] .stat-cell-value')?.textContent;
  const panel = () => document.querySelector('.settings-panel');
  const out = { first: 0, drawn: [], open: [], firstRows: [], scroll: [], search: [], openFloor: [], scrollFloor: [], searchFloor: [], errors: [], drawnScrolled: [], drawnSearched: [] };
  const realError = console.error;
  console.error = (...a) => { out.errors.push(a.map(String).join(' ').slice(0, 600)); realError(...a); };
  window.addEventListener('error', (e) => out.errors.push('error ' + e.message));
  // To another tab, and a moment for it to load and settle, as a user reads a tab before leaving it:
  // the click on 任务管理 then does not wait for the other tab's own loading.
  const leave = async () => {
    other.click();
    while (document.querySelector('.tasks-section')) await frame();
    await new Promise((r) => setTimeout(r, 400));
    await frame(); await frame();
  };
  // Where a click's time goes: the click handler's own task, the tab put into the document, its
  // rows put into the document (each seen by a mutation observer right after React's commit), and
  // the frame that paints them.
  const steps = { handler: [], mounted: [], rowsIn: [], painted: [] };
  const openTab = async () => {
    await leave();
    const seen = {};
    const watch = new MutationObserver(() => {
      const now = performance.now();
      if (seen.mounted === undefined && document.querySelector('.tasks-section')) seen.mounted = now;
      if (seen.rowsIn === undefined && document.querySelector('.task-row')) seen.rowsIn = now;
    });
    watch.observe(document.body, { childList: true, subtree: true });
    const t0 = performance.now();
    tab().click();
    const handled = performance.now() - t0;
    // The first frame with rows on screen, and the first that counts every session.
    let drawn = null;
    for (;;) {
      const now = await frame();
      if (drawn === null && document.querySelector('.task-row')) {
        drawn = now - t0;
        out.firstRows.push(document.querySelectorAll('.task-row').length);
        watch.disconnect();
        steps.handler.push(handled);
        steps.mounted.push((seen.mounted ?? now) - t0);
        steps.rowsIn.push((seen.rowsIn ?? now) - (seen.mounted ?? now));
        steps.painted.push(now - (seen.rowsIn ?? now));
      }
      if (drawn !== null && total() === String(expected)) break;
      if (performance.now() - t0 > 60000) throw new Error('the task tab did not show ' + expected + ' sessions: ' + total());
    }
    return { drawn, open: performance.now() - t0 };
  };
  out.first = (await openTab()).drawn;
  await frame();

  // The static page: the panel's markup as drawn now, with only the rows in view.
  const live = panel();
  const box = live.getBoundingClientRect();
  const clone = live.cloneNode(true);
  const liveRows = [...live.querySelectorAll('.task-row')];
  [...clone.querySelectorAll('.task-row')].forEach((r, i) => {
    const b = liveRows[i].getBoundingClientRect();
    if (!(b.bottom > box.top && b.top < box.bottom)) r.remove();
  });
  clone.querySelectorAll('.task-spacer').forEach((s) => s.remove());
  const html = clone.innerHTML;
  out.floorRows = clone.querySelectorAll('.task-row').length;
  out.rowsInView = out.floorRows;
  const rowsHtml = clone.querySelector('.task-list').innerHTML;
  // Shows the static page in the panel's place for \`body\`, then puts the panel back.
  const withFloor = async (body) => {
    const p = panel();
    const host = document.createElement('section');
    host.className = p.className;
    p.style.display = 'none';
    p.after(host);
    try { return await body(host); } finally { host.remove(); p.style.display = ''; }
  };

  for (const k in steps) steps[k].length = 0;
  for (let run = 0; run < runs; run++) {
    const r = await openTab();
    out.drawn.push(r.drawn);
    out.open.push(r.open);
    await leave();
    await withFloor(async (host) => {
      await frame(); await frame();
      const t0 = performance.now();
      host.innerHTML = html;
      await frame();
      out.openFloor.push(performance.now() - t0);
    });
  }
  out.steps = Object.fromEntries(Object.entries(steps).map(([k, v]) => [k, v.slice(0, runs)]));
  await openTab();
  out.rows = document.querySelectorAll('.task-row').length;
  out.listed = Number(total());
  const inView = () => { const b = panel().getBoundingClientRect(); return [...panel().querySelectorAll('.task-row')].filter((r) => { const x = r.getBoundingClientRect(); return x.bottom > b.top && x.top < b.bottom; }).length; };

  // Scroll frames: one step of 300 px a frame, down the list, in blocks of 20 frames; the floor's
  // page holds the rows in view repeated over as many pixels as its block scrolls.
  const scrollBlock = async (box, into) => {
    box.scrollTop = 0;
    await frame();
    let last = await frame();
    for (let i = 0; i < 20; i++) {
      box.scrollTop += 300;
      const now = await frame();
      into.push(now - last);
      last = now;
    }
  };
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  const queries = Array.from(query, (_, i) => query.slice(0, i + 1)).filter((q) => q.trim());
  for (let block = 0; block < 2; block++) {
    await scrollBlock(panel(), out.scroll);
    out.drawnScrolled.push(panel().querySelectorAll('.task-row').length, inView());
    await withFloor(async (host) => {
      host.innerHTML = html;
      const list = host.querySelector('.task-list');
      const blockPx = Math.max(1, list.getBoundingClientRect().height);
      list.innerHTML = rowsHtml.repeat(Math.ceil((20 * 300 + 2 * host.clientHeight) / blockPx) + 1);
      await scrollBlock(host, out.scrollFloor);
    });
    // Search keystrokes: a character more each time, to the frame that shows the filtered rows.
    panel().scrollTop = 0;
    const input = document.querySelector('.tasks-section > input');
    if (!(input instanceof HTMLInputElement)) throw new Error('no search box: ' + location.href + ' ' + document.body.innerText.slice(0, 400));
    for (const q of queries) {
      const t = performance.now();
      setValue.call(input, q);
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
      out.search.push(performance.now() - t);
    }
    out.drawnSearched.push(panel().querySelectorAll('.task-row').length);
    // The matches: the rows drawn at the top and at the end are the first and the last of them, in
    // order, and the spacers stand for the rest, at the height a row is drawn: as many rows as there
    // are matches.
    const ids = () => [...panel().querySelectorAll('.task-row')].map((r) => r.dataset.sessionId);
    const spacers = () => [...panel().querySelectorAll('.task-spacer')].map((s) => parseFloat(s.style.height));
    const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
    const topIds = ids();
    const below = spacers().reduce((a, b) => a + b, 0);
    panel().scrollTop = panel().scrollHeight;
    await frame(); await frame(); await frame();
    const endIds = ids();
    const from = matching.indexOf(endIds[0]);
    const above = spacers().reduce((a, b) => a + b, 0);
    out.matches = from > 0 ? topIds.length + below / (above / from) : topIds.length;
    if (!same(topIds, matching.slice(0, topIds.length)) || from < 0 || !same(endIds, matching.slice(from)) || Math.abs(out.matches - matching.length) > 0.5)
      throw new Error('the search found ' + out.matches + ' rows, ' + topIds[0] + '… at the top and …' + endIds.at(-1) + ' at the end, not the ' + matching.length + ' from ' + matching[0] + ' to ' + matching.at(-1));
    out.matches = Math.round(out.matches);
    panel().scrollTop = 0;
    setValue.call(input, '');
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await frame(); await frame();
    // Its keystrokes: the list's rows replaced by the same rows.
    await withFloor(async (host) => {
      host.innerHTML = html;
      await frame();
      const list = host.querySelector('.task-list');
      const hostInput = host.querySelector('.tasks-section > input');
      for (const q of queries) {
        const t = performance.now();
        hostInput.value = q;
        list.innerHTML = rowsHtml;
        await frame();
        out.searchFloor.push(performance.now() - t);
      }
    });
  }
  return out;`;

async function tasksFigure(app, templateId) {
  console.log(`the task tab (load average ${loadavg()}):`);
  for (const count of [100, 10000]) {
    writeSessions(app.home, templateId, count);
    // The session list is a cache of the folder scan for 20 s: wait until it holds them all.
    for (let waited = 0; ; waited += 1000) {
      const check = await invoke(app.driver, 'list_sessions', { limit: 1, cursor: count - 1 });
      if (check.ok && check.data.length === 1) break;
      if (waited > 40000) throw new Error(`the generated sessions do not read back: ${JSON.stringify(check).slice(0, 300)}`);
      await new Promise((r) => setTimeout(r, 1000));
    }
    await inPage(app.driver, `history.pushState({}, '', '/settings?tab=characters'); window.dispatchEvent(new PopStateEvent('popstate'));
      while (!document.querySelector('.settings-nav')) await new Promise((r) => requestAnimationFrame(r));`);
    // The search's last text, and how many stored sessions hold it in their title: 基准任务 1, 基准任务 10…
    const query = '基准任务 1';
    const listed = [];
    for (let cursor = 0; ; cursor += 500) {
      const page = await invoke(app.driver, 'list_sessions', { limit: 500, cursor });
      listed.push(...page.data);
      if (page.data.length < 500) break;
    }
    const matching = listed.filter((row) => row.title.includes(query)).map((row) => row.id);
    // Eight openings that each read the whole list, the floors, and the openings after the back end's
    // scan has expired: longer than a script's usual 30 s.
    await app.driver.manage().setTimeouts({ script: 180000 });
    const r = await inPage(app.driver, TASKS_IN_PAGE, count, 7, query, matching);
    if (r.error) throw new Error(r.error);
    const f = r.value;
    if (f.errors.length) console.log(`    page errors: ${f.errors.slice(0, 3).join(' | ')}`);
    console.log(`  ${count} sessions (${f.listed} listed; ${f.firstRows.join('/')} rows in the first drawn frame, ${f.rows} once all are read, ${f.drawnScrolled.join('/')} drawn/in view after scrolling, ${f.drawnSearched.join('/')} drawn after the search, which found ${f.matches} of ${matching.length}; the floor is a static page of the ${f.floorRows} rows in view; the first opening in this window ${ms(f.first)}):`);
    // Reading the list through the bridge: its first page of 100 alone (what the tab waits for
    // before it draws), a page just longer than the view (the rows drawn at the top of a window this
    // tall, at 64 px a row and 8 rows more), every page of 100 one after another (how the tab read it
    // once), and the whole list as the tab reads it now (the first 100, then pages of 500 with three
    // calls in flight).
    const read = await inPage(app.driver, `const call = (limit, cursor) => window.__VEXALO_IPC__.invoke('list_sessions', { limit, cursor });
      const size = Math.ceil(innerHeight / 64) + 8;
      let t = performance.now();
      await call(100, 0);
      const first = performance.now() - t;
      t = performance.now();
      await call(size, 0);
      const short = performance.now() - t;
      t = performance.now(); let serial = 0;
      for (let cursor = 0; ; cursor += 100) { const r = await call(100, cursor); serial++; if (!r.ok || r.data.length < 100) break; }
      const serialMs = performance.now() - t;
      t = performance.now(); let calls = 1; let rows = (await call(100, 0)).data.length;
      if (rows === 100) {
        const second = await call(500, 100); calls++; rows += second.data.length;
        if (second.data.length === 500) {
          const pages = []; const ask = () => { pages.push(call(500, 600 + pages.length * 500)); calls++; };
          ask(); ask(); ask();
          for (let i = 0; ; i++) { const r = await pages[i]; rows += r.data.length; if (r.data.length < 500) { await Promise.all(pages.slice(i + 1)); break; } ask(); }
        }
      }
      return { size, first, short, serialMs, serial, paged: performance.now() - t, calls, rows };`);
    const rd = read.value;
    console.log(`    click to drawn rows: ${spread(f.drawn)} against ${spread(f.openFloor)}, ${ratio(f.drawn, f.openFloor)} (goal: ≤ 2×); the first page of 100 through the bridge alone: ${ms(rd.first)} (a page of the ${rd.size} rows drawn at the top: ${ms(rd.short)})`);
    console.log(`      the click's steps: its handler ${spread(f.steps.handler)}, to the tab in the document ${spread(f.steps.mounted)}, then to its rows in the document ${spread(f.steps.rowsIn)}, then to their frame ${spread(f.steps.painted)}`);
    console.log(`    click to every session counted: ${spread(f.open)}, ${ratio(f.open, f.openFloor)} of the floor; reading the whole list as the tab does: ${rd.calls} list_sessions calls for ${rd.rows} rows in ${ms(rd.paged)} (as pages of 100 one after another: ${rd.serial} calls in ${ms(rd.serialMs)})`);
    console.log(`    scroll frame:        ${spread(f.scroll)} against ${spread(f.scrollFloor)}, ${ratio(f.scroll, f.scrollFloor)}`);
    console.log(`    search keystroke:    ${spread(f.search)} against ${spread(f.searchFloor)}, ${ratio(f.search, f.searchFloor)}`);
    // The back end keeps its scan of the session folders for 20 s; a user who comes back to the tab
    // later waits for a new scan: the first page through the bridge and an opening of the tab, each
    // after the scan has expired, beside the first page right after.
    const stale = async () => { await new Promise((r) => setTimeout(r, 21000)); };
    await stale();
    const cold = await inPage(app.driver, `const t = performance.now(); await window.__VEXALO_IPC__.invoke('list_sessions', { limit: 100, cursor: 0 }); const cold = performance.now() - t;
      const t2 = performance.now(); await window.__VEXALO_IPC__.invoke('list_sessions', { limit: 100, cursor: 0 }); return { cold, warm: performance.now() - t2 };`);
    await stale();
    const late = await inPage(app.driver, `const frame = () => new Promise((r) => requestAnimationFrame(r));
      document.querySelector('.settings-nav [data-tab-id]:not([data-tab-id="tasks"])').click();
      while (document.querySelector('.tasks-section')) await frame();
      await new Promise((r) => setTimeout(r, 400)); await frame(); await frame();
      const t0 = performance.now();
      document.querySelector('.settings-nav [data-tab-id="tasks"]').click();
      for (;;) { const now = await frame(); if (document.querySelector('.task-row')) return now - t0; if (performance.now() - t0 > 60000) throw new Error('no rows'); }`);
    console.log(`    after the back end's 20 s scan of the session folders expired: the first page through the bridge ${ms(cold.value.cold)} (right after: ${ms(cold.value.warm)}); click to drawn rows ${ms(late.value)}`);
  }
}

// ---- the long rich conversation ----

// A 2 KB answer: a heading, paragraphs, four code blocks and a table; the plain one is as long
// without marks. Both end with the message's marker.
function richAnswer(i) {
  const code = (lang, n) => '```' + lang + '\n' + Array.from({ length: 7 }, (_, k) => `const value${k} = compute(${i}, ${k}, options); // 第 ${n} 段第 ${k} 行`).join('\n') + '\n```';
  const table = '| 项目 | 状态 | 说明 |\n| --- | --- | --- |\n' + Array.from({ length: 8 }, (_, k) => `| 第 ${k} 项 | 完成 | 消息 ${i} 的第 ${k} 行说明文字 |`).join('\n');
  return `### 回复 ${i}\n\n这是第 ${i} 条消息，下面是**整理后的**代码与表格：\n\n${code('js', 1)}\n\n${code('python', 2)}\n\n${table}\n\n${code('ts', 3)}\n\n${code('sh', 4)}\n\n消息 #${i} 结束。`;
}
function plainAnswer(i) {
  const body = `这是第 ${i} 条消息的纯文本回复，没有任何标记。`;
  const target = richAnswer(i).length;
  let t = '';
  while (t.length < target) t += body;
  return t.slice(0, target - `消息 #${i} 结束。`.length - 2) + `\n\n消息 #${i} 结束。`;
}

function writeConversation(home, templateId, id, count, answer, title) {
  const dir = path.join(home, '.vexalo/work/sessions');
  const lines = fs.readFileSync(path.join(dir, templateId, 'messages.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const user = lines.find((l) => l.role === 'user');
  const assistant = lines.find((l) => l.role === 'assistant');
  const out = [];
  const start = Date.parse('2026-01-01T00:00:00Z');
  for (let i = 0; i < count; i++) {
    const timestamp = new Date(start + i * 60000).toISOString();
    if (i % 2 === 0) out.push(JSON.stringify({ ...user, content: `第 ${i} 条消息：请整理一下。`, timestamp }));
    else {
      const content = answer(i);
      const segments = (assistant.segments ?? []).filter((s) => s.type === 'text').slice(0, 1).map((s) => ({ ...s, content }));
      out.push(JSON.stringify({ ...assistant, content, timestamp, ...(assistant.segments ? { segments } : {}) }));
    }
  }
  const state = JSON.parse(fs.readFileSync(path.join(dir, templateId, 'state.json'), 'utf8'));
  fs.mkdirSync(path.join(dir, id), { recursive: true });
  fs.writeFileSync(path.join(dir, id, 'messages.jsonl'), out.join('\n') + '\n');
  fs.writeFileSync(path.join(dir, id, 'state.json'), JSON.stringify({ ...state, id, message_count: count, title, state: 'completed' }, null, 2));
}

// Opens a session as a click in the sidebar does, to the frame that shows its newest message.
async function openTimes(app, id, count, runs) {
  const times = [];
  for (let run = 0; run < runs; run++) {
    const r = await inPage(app.driver, `
      const [id, marker] = args;
      const go = (url) => { history.pushState({}, '', url); window.dispatchEvent(new PopStateEvent('popstate')); };
      const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
      go('/?new_task=' + crypto.randomUUID());
      while (document.querySelectorAll('.message-list .message').length !== 1) await nextFrame();
      await nextFrame();
      const t0 = performance.now();
      go('/?session=' + id + '&switch_token=' + crypto.randomUUID());
      for (;;) {
        await nextFrame();
        const list = document.querySelector('.message-list');
        const newest = list && [...list.querySelectorAll('.message')].at(-1);
        if (newest && newest.textContent.includes(marker)) {
          const a = list.getBoundingClientRect();
          const b = newest.getBoundingClientRect();
          if (b.bottom > a.top && b.top < a.bottom) break;
        }
        if (performance.now() - t0 > 20000) throw new Error('the session did not open');
      }
      return { ms: performance.now() - t0, bubbles: document.querySelectorAll('.message-list .message').length };`, id, `消息 #${count - 1} 结束。`);
    if (r.error) throw new Error(r.error);
    times.push(r.value.ms);
    openTimes.bubbles = r.value.bubbles;
  }
  return times;
}

// Frames painted while the wheel turns upwards for 4 s over the open session's list (real wheel
// events through the X server), and how many of its messages the list then holds.
// In the page: the wheel's travel over a scrolling box, two ways: the sum of its scroll position's
// changes (scroll events), and how far its content moved on screen, followed frame by frame by the
// first element of `items` in view (a position the list corrects to keep what is read in place,
// when older messages go in above, moves nothing on screen and counts nothing there).
const WATCH_TRAVEL = `
  window.__watchTravel = (box, items) => {
    const rec = { frames: 0, run: true, travel: 0, seen: 0, wheel: 0 };
    let top = box.scrollTop;
    box.addEventListener('scroll', () => { rec.travel += Math.abs(box.scrollTop - top); top = box.scrollTop; }, { passive: true });
    box.addEventListener('wheel', (e) => { rec.wheel += Math.abs(e.deltaY); }, { passive: true });
    let anchor = null;
    const find = () => {
      const b = box.getBoundingClientRect();
      for (const el of box.querySelectorAll(items)) {
        const r = el.getBoundingClientRect();
        if (r.bottom > b.top && r.top < b.bottom) return { el, top: r.top };
      }
      return null;
    };
    const tick = () => {
      rec.frames++;
      if (anchor && anchor.el.isConnected) rec.seen += Math.abs(anchor.el.getBoundingClientRect().top - anchor.top);
      anchor = find();
      if (rec.run) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return rec;
  };`;

// The floor of the wheel's travel: a plain scrolling box of static text over the list, as wide and
// tall as its visible part and 200,000 px long, scrolled to its end and turned by the same notches.
async function plainWheelTravel(app) {
  const box = await app.driver.executeScript(WATCH_TRAVEL + `
    const r = document.querySelector('.message-list').getBoundingClientRect();
    const page = document.createElement('div');
    page.id = '__plain_wheel';
    page.style.cssText = 'position:fixed;overflow-y:auto;z-index:100000;background:#fff;left:' + r.left + 'px;top:' + r.top + 'px;width:' + r.width + 'px;height:' + r.height + 'px';
    for (let i = 0; i < 400; i++) {
      const p = document.createElement('p');
      p.className = 'plain-block';
      p.style.cssText = 'height:500px;margin:0';
      p.textContent = ('第 ' + i + ' 段静态正文，用来比较滚轮每一格滚过的距离。').repeat(12);
      page.append(p);
    }
    document.body.append(page);
    page.scrollTop = page.scrollHeight;
    window.__plainWheel = window.__watchTravel(page, '.plain-block');
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
  await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  const { id } = programWindows()[0];
  x11('xdotool', ['mousemove', '--window', id, String(box.x), String(box.y)]);
  await app.driver.executeScript('Object.assign(window.__plainWheel, { travel: 0, seen: 0, wheel: 0, frames: 0 });');
  x11('xdotool', ['click', '--repeat', String(WHEEL_NOTCHES), '--delay', '50', '4']);
  const r = await app.driver.executeScript('const w = window.__plainWheel; return { travel: w.travel, seen: w.seen, wheel: w.wheel };');
  r.settled = await settledTravel(app, '__plainWheel');
  await app.driver.executeScript(`window.__plainWheel.run = false; document.getElementById('__plain_wheel').remove();`);
  return r;
}

// The travel on screen once the last notch's animated scroll has ended (still for 300 ms).
async function settledTravel(app, name) {
  return app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    let last = -1; const check = () => { const t = window.${name}.seen; if (t === last) done(t); else { last = t; setTimeout(check, 300); } };
    setTimeout(check, 300);`);
}

const WHEEL_NOTCHES = 80;

async function wheelFrames(app, count) {
  await inPage(app.driver, WATCH_TRAVEL + `
    window.__wheel = window.__watchTravel(document.querySelector('.message-list'), ':scope > .message');`);
  const box = await app.driver.executeScript(`const r = document.querySelector('.message-list').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`);
  const { id } = programWindows()[0];
  x11('xdotool', ['mousemove', '--window', id, String(box.x), String(box.y)]);
  await app.driver.executeScript('Object.assign(window.__wheel, { frames: 0, travel: 0, seen: 0, wheel: 0, t0: performance.now() });');
  x11('xdotool', ['click', '--repeat', String(WHEEL_NOTCHES), '--delay', '50', '4']);
  const r = await app.driver.executeScript(`const w = window.__wheel;
    const hint = document.querySelector('.history-hint')?.textContent ?? '';
    const m = /前面还有 (\\d+) 条/.exec(hint);
    return { frames: w.frames, ms: performance.now() - w.t0, travel: w.travel, seen: w.seen, wheel: w.wheel, loaded: m ? ${count} - Number(m[1]) : (hint.includes('全部加载') ? ${count} : -1),
             mounted: document.querySelectorAll('.message-list .message').length };`);
  r.settled = await settledTravel(app, '__wheel');
  await app.driver.executeScript('window.__wheel.run = false;');
  return r;
}

async function writeRichSessions(app, templateId) {
  writeConversation(app.home, templateId, 'bench-short-10', 10, richAnswer, '十条富文本');
  for (const COUNT of [600, 5000]) {
    writeConversation(app.home, templateId, `bench-rich-${COUNT}`, COUNT, richAnswer, `${COUNT} 条富文本`);
    writeConversation(app.home, templateId, `bench-plain-${COUNT}`, COUNT, plainAnswer, `${COUNT} 条纯文本`);
  }
  // The session list is a cache of the folder scan for 20 s: wait until it knows them all.
  for (const id of ['bench-short-10', 'bench-rich-600', 'bench-plain-600', 'bench-rich-5000', 'bench-plain-5000']) {
    for (let waited = 0; ; waited += 1000) {
      const check = await invoke(app.driver, 'get_session_detail', { sessionId: id, messageLimit: 1 });
      if (check.ok) break;
      if (waited > 40000) throw new Error(`the generated session ${id} does not read back: ${JSON.stringify(check).slice(0, 300)}`);
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

async function richFigure(app) {
  const RUNS = 7;
  const WHEEL_RUNS = 5;
  for (const COUNT of [600, 5000]) {
    console.log(`a long rich conversation (${COUNT} messages, every other one a ${richAnswer(301).length}-character Markdown answer with four code blocks and a table; load average ${loadavg()}):`);
    // The first opening of each, with nothing of it drawn before in this window.
    const first = { rich: (await openTimes(app, `bench-rich-${COUNT}`, COUNT, 1))[0], richBubbles: openTimes.bubbles };
    first.short = (await openTimes(app, 'bench-short-10', 10, 1))[0];
    first.shortBubbles = openTimes.bubbles;
    const frames = { rich: [], plain: [] };
    const loaded = { rich: [], plain: [] };
    const travel = { rich: [], plain: [], floor: [] };
    const seen = { rich: [], plain: [], floor: [] };
    const settled = { rich: [], plain: [], floor: [] };
    const wheel = { rich: [], plain: [], floor: [] };
    const mounted = { rich: [], plain: [] };
    for (let run = 0; run < WHEEL_RUNS; run++) {
      for (const kind of ['rich', 'plain']) {
        await openTimes(app, `bench-${kind}-${COUNT}`, COUNT, 1);
        const w = await wheelFrames(app, COUNT);
        frames[kind].push(w.frames * (4000 / w.ms));
        loaded[kind].push(w.loaded);
        travel[kind].push(w.travel);
        seen[kind].push(w.seen);
        settled[kind].push(w.settled);
        wheel[kind].push(w.wheel);
        mounted[kind].push(w.mounted);
      }
      const p = await plainWheelTravel(app);
      travel.floor.push(p.travel);
      seen.floor.push(p.seen);
      settled.floor.push(p.settled);
      wheel.floor.push(p.wheel);
    }
    const f = (xs) => `${median(xs).toFixed(0)} [${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}]`;
    console.log(`  frames in 4 s of wheel scrolling: rich ${f(frames.rich)} against plain ${f(frames.plain)}, ${(median(frames.rich) / median(frames.plain)).toFixed(2)}× (goal: ≥ 0.8×); messages loaded by the end: rich ${loaded.rich.join('/')}, plain ${loaded.plain.join('/')} of ${COUNT}; scrolled (scroll position): rich ${f(travel.rich)} px, plain ${f(travel.plain)} px, a plain static page ${f(travel.floor)} px`);
    console.log(`  the ${WHEEL_NOTCHES} notches' travel on screen when the last is sent: rich ${f(seen.rich)} px, plain ${f(seen.plain)} px, a plain static page ${f(seen.floor)} px; once still: rich ${f(settled.rich)}, plain ${f(settled.plain)}, static ${f(settled.floor)} px (${(median(settled.rich) / WHEEL_NOTCHES).toFixed(0)}, ${(median(settled.plain) / WHEEL_NOTCHES).toFixed(0)} and ${(median(settled.floor) / WHEEL_NOTCHES).toFixed(0)} px a notch, ${(median(settled.rich) / median(settled.floor)).toFixed(2)}× the static page); the wheel events' deltas: rich ${f(wheel.rich)}, plain ${f(wheel.plain)}, static ${f(wheel.floor)} px`);
    console.log(`  bubbles mounted at the end: rich ${mounted.rich.join('/')}, plain ${mounted.plain.join('/')}`);
    const rich = [];
    const short = [];
    for (let run = 0; run < RUNS; run++) {
      rich.push(...(await openTimes(app, `bench-rich-${COUNT}`, COUNT, 1)));
      short.push(...(await openTimes(app, 'bench-short-10', 10, 1)));
    }
    const detail = await invoke(app.driver, 'get_session_detail', { sessionId: `bench-rich-${COUNT}`, messageLimit: 200 });
    console.log(`  opening it (${detail.data.messages.length} of ${COUNT} messages loaded, ${first.richBubbles} bubbles mounted at the first opening): ${spread(rich)} against a 10-message session (${first.shortBubbles} bubbles) ${spread(short)}, ${ratio(rich, short)} (goal: ≤ 1.5×); the first opening in this window ${ms(first.rich)} against ${ms(first.short)}`);
  }
}

// ---- a long Markdown answer streamed in small chunks ----

const STREAM_CHUNKS = 6000;
const STREAM_END = '〔完〕';
// About 77,000 characters: sections of a heading, paragraphs, a list, a code block and a table,
// cut into STREAM_CHUNKS pieces; the last piece ends with STREAM_END.
function streamedAnswer() {
  let md = '';
  for (let i = 0; md.length < 77000; i++) {
    md += `## 第 ${i} 节\n\n这一节说明第 ${i} 个步骤的做法，先读配置，再改代码，最后跑测试确认结果。\n\n`;
    md += `- 要点一：检查第 ${i} 项输入\n- 要点二：记录 **${i}** 的输出\n- 要点三：复核\n\n`;
    md += '```ts\n' + Array.from({ length: 4 }, (_, k) => `const step${k} = run(${i}, ${k});`).join('\n') + '\n```\n\n';
    md += '| 项目 | 状态 |\n| --- | --- |\n' + Array.from({ length: 3 }, (_, k) => `| 第 ${i}.${k} 项 | 完成 |`).join('\n') + '\n\n';
  }
  md += STREAM_END;
  const size = Math.ceil(md.length / STREAM_CHUNKS);
  const pieces = [];
  for (let k = 0; k < STREAM_CHUNKS; k++) pieces.push(md.slice(k * size, (k + 1) * size));
  return { md, pieces: pieces.filter(Boolean) };
}

// Round trips while nothing runs and while the answer streams: the driver's (a script run in the
// page and its answer back, what the rig and a user's input wait for) and the page's own (a
// command through the bridge and back, timed in the page, every 100 ms).
const PAGE_TRIPS = `const rec = window.__trips = { trips: [], run: true };
  (async () => { while (rec.run) { const at = Date.now(); const t = performance.now(); await window.__VEXALO_IPC__.invoke('list_sessions', { limit: 1 }); rec.trips.push({ at, ms: performance.now() - t }); await new Promise((r) => setTimeout(r, 100)); } })();`;

/** Driver round trips every 100 ms until `script` (run in the page) answers truthy; each with its start. */
async function driverTrips(app, script, limitMs) {
  const trips = [];
  const end = Date.now() + limitMs;
  for (;;) {
    const at = Date.now();
    const t = process.hrtime.bigint();
    const v = await app.driver.executeScript(script);
    trips.push({ at, ms: Number(process.hrtime.bigint() - t) / 1e6 });
    if (v) return { trips, value: v };
    if (Date.now() > end) return { trips, value: null };
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function streamRichFigure(app, provider) {
  const { md, pieces } = streamedAnswer();
  const plain = md.length;
  console.log(`a ${plain}-character Markdown answer streamed in ${pieces.length} chunks, one written every 1 ms by the provider (load average ${loadavg()}):`);
  const served = new Map();
  served.n = 0;
  const drawnMarks = new Set();
  for (const id of ['bench-rich-600', 'bench-rich-5000']) {
    const count = Number(id.split('-').at(-1));
    const r = { duration: [], drawn: [], idleDriver: [], driver: [], idlePage: [], page: [], frames: [], chunks: [], chars: [], drawnChars: [] };
    for (let run = 0; run < 2; run++) {
      // Opened as a click in the sidebar does; its newest message is the last run's answer.
      const opened = await inPage(app.driver, `const go = (url) => { history.pushState({}, '', url); window.dispatchEvent(new PopStateEvent('popstate')); };
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        go('/?new_task=' + crypto.randomUUID());
        while (document.querySelectorAll('.message-list .message').length !== 1) await frame();
        go('/?session=' + args[0] + '&switch_token=' + crypto.randomUUID());
        const t0 = performance.now();
        while (sessionStorage.getItem('vexalo.current-session-id') !== args[0] || !document.querySelector('.history-hint')?.textContent.includes('前面还有')) {
          await frame();
          if (performance.now() - t0 > 20000) throw new Error('the session did not open: ' + sessionStorage.getItem('vexalo.current-session-id') + ' ' + location.href + ' ' + document.querySelectorAll('.message-list .message').length + ' ' + (document.querySelector('.history-hint')?.textContent ?? 'no hint'));
        }
        await frame();`, id);
      if (opened.error) throw new Error(opened.error);
      // Idle first: both round trips for two seconds.
      await app.driver.executeScript(PAGE_TRIPS);
      const idle = await driverTrips(app, 'return false', 2000);
      const idlePage = await app.driver.executeScript('const r = window.__trips; r.run = false; return r.trips;');

      // A finished turn may ask the model again in the background (its memory): the long answer is
      // queued only once the provider has seen no request for two seconds, so that one is ours.
      for (let quiet = Date.now(); ; await new Promise((res) => setTimeout(res, 200))) {
        const last = provider.requests.at(-1)?.at ?? 0;
        if (Date.now() - Math.max(last, quiet) > 2000) break;
      }
      // A turn over a history this long may first ask for a summary of its older part, as a
      // stream of its own: two long answers are queued, each with its own end mark, and the one
      // the page draws tells which reply the turn got.
      while (provider.pending() < 2) {
        const mark = `〔完${++served.n}〕`;
        const reply = text([...pieces.slice(0, -1), pieces.at(-1).replace(STREAM_END, mark)], { delayMs: 1 });
        reply.written = [];
        served.set(mark, reply);
        provider.script(reply);
      }
      await app.driver.executeScript(PAGE_TRIPS + `
        const s = window.__streamed = { chunks: 0, chars: 0, frames: 0, shownAt: 0, drawnChars: 0 };
        s.off = window.__VEXALO_IPC__.listen('chat-stream-chunk', (p) => { s.chunks++; s.chars += (p.chunk || '').length; });
        const frame = () => {
          s.frames++;
          const bubble = [...document.querySelectorAll('.message.is-assistant')].at(-1);
          const mark = bubble && !bubble.classList.contains('is-sending') ? /〔完[0-9]+〕/.exec(bubble.textContent) : null;
          // Only an answer of this run counts, not the last run's still at the bottom.
          if (mark && ${JSON.stringify([...served.keys()].filter((k) => !drawnMarks.has(k)))}.includes(mark[0])) {
            s.mark = mark[0];
            s.shownAt = Date.now();
            s.drawnChars = bubble.querySelector('.markdown')?.textContent.length ?? 0;
            return;
          }
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);`);
      const area = await app.driver.wait(until.elementLocated(By.css('.composer textarea')), 15000);
      await area.sendKeys('写一篇很长的说明', Key.ENTER);
      const during = await driverTrips(app, 'return window.__streamed.shownAt', 180000);
      if (!during.value) {
        const why = await app.driver.executeScript(`const b = [...document.querySelectorAll('.message.is-assistant')].at(-1);
          return { cls: b?.className, tail: b?.textContent.slice(-200), streamed: window.__streamed, notice: document.body.innerText.slice(0, 300) };`);
        const asked = provider.requests.slice(-4).map((q) => String(q.body?.messages?.at(-1)?.content ?? '').slice(0, 120));
        throw new Error('the streamed answer was not drawn: ' + JSON.stringify(why).slice(0, 1500) + ` (the last requests: ${JSON.stringify(asked)})`);
      }
      const s = await app.driver.executeScript('const s = window.__streamed; s.off(); delete s.off; window.__trips.run = false; s.trips = window.__trips.trips; return s;');
      drawnMarks.add(s.mark);
      const writes = served.get(s.mark).written.slice(0, pieces.length);
      const inStream = (t) => t.at >= writes[0] && t.at <= s.shownAt;
      r.duration.push(writes.at(-1) - writes[0]);
      r.drawn.push(s.shownAt - writes[0]);
      r.idleDriver.push(...idle.trips.map((t) => t.ms));
      r.driver.push(...during.trips.filter(inStream).map((t) => t.ms));
      r.idlePage.push(...idlePage.map((t) => t.ms));
      r.page.push(...s.trips.filter(inStream).map((t) => t.ms));
      r.frames.push(s.frames);
      r.chunks.push(s.chunks);
      r.chars.push(s.chars);
      r.drawnChars.push(s.drawnChars);
    }
    const n = (xs) => `${median(xs).toFixed(0)} [${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}]`;
    console.log(`  into a session of ${count} messages (${r.chunks.join('/')} chunk events and ${r.chars.join('/')} characters received by the page, ${r.drawnChars.join('/')} characters of text drawn, ${r.frames.join('/')} frames, per run):`);
    console.log(`    the answer drawn: ${spread(r.drawn)} from the first write against the stream's own ${spread(r.duration)}, ${ratio(r.drawn, r.duration)} (goal: ≤ 1.2×)`);
    console.log(`    page round trip (a command through the bridge): ${spread(r.page)} while it streams against ${spread(r.idlePage)} idle, ${ratio(r.page, r.idlePage)} (goal: ≤ 3×); ${r.page.length} trips`);
    console.log(`    driver round trip (a script in the page): ${spread(r.driver)} while it streams against ${spread(r.idleDriver)} idle, ${ratio(r.driver, r.idleDriver)}; ${r.driver.length} trips`);
    void n;
  }
}

// PAGE_SHOTS=<folder>: screenshots of the task tab at 10,000 sessions and of the rich session of
// 600 messages, at its bottom and scrolled up, once their figures are taken.
async function shot(app, name) {
  if (!process.env.PAGE_SHOTS) return;
  await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));`);
  fs.mkdirSync(process.env.PAGE_SHOTS, { recursive: true });
  fs.writeFileSync(path.join(process.env.PAGE_SHOTS, `${name}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
}
async function richShots(app) {
  if (!process.env.PAGE_SHOTS) return;
  await openTimes(app, 'bench-rich-600', 600, 1);
  await shot(app, 'rich-600-bottom');
  await app.driver.executeScript(`const l = document.querySelector('.message-list'); l.scrollTop -= 2500;`);
  await shot(app, 'rich-600-scrolled');
}

const provider = await startFakeProvider();
const app = await launch();
try {
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await app.driver.wait(until.elementLocated(By.css('.composer textarea')), 15000)), 15000);
  await streamFigure(app, provider);
  const template = await app.driver.executeScript("return sessionStorage.getItem('vexalo.current-session-id')");
  if (wanted('open')) {
    const longId = 'bench-five-thousand';
    writeLongSession(app.home, template, longId, SESSION_MESSAGES);
    const check = await invoke(app.driver, 'get_session_detail', { sessionId: longId, messageLimit: 200 });
    if (!check.ok || check.data.messages.length !== 200) throw new Error(`the generated session does not read back: ${JSON.stringify(check).slice(0, 300)}`);
    await openFigure(app, longId, SESSION_MESSAGES);
  }
  if (wanted('rich') || wanted('richstream')) await writeRichSessions(app, template);
  if (wanted('rich')) await richFigure(app);
  if (wanted('rich') || wanted('richstream')) await richShots(app);
  if (wanted('richstream')) await streamRichFigure(app, provider);
  if (wanted('tasks')) {
    await tasksFigure(app, template);
    await shot(app, 'tasks-10000');
  }
} finally {
  await app.stop();
  await provider.close();
  fs.rmSync(app.home, { recursive: true, force: true });
}

// Figures of the chat page in the real window, against the real back end and the loopback fake
// model provider of the end-to-end suite:
//   1. a 20,000-character answer streamed in 1,000 pieces: the time from a chunk event reaching the
//      page (and from the provider writing a piece) to that text on screen, and the frame times
//      while it streams;
//   2. opening a stored session of 5,000 messages: the time to the first paint of its last 200.
// The times on screen are taken at the first animation frame whose document holds the text.
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until, launch, inPage, invoke, bindGeneral, openWithGuideDone, x11 } from '../tests/e2e/rig.js';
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
  const id = x11('xdotool', ['search', '--onlyvisible', '--name', '^维萨洛工作台$']).trim().split('\n')[0];
  const pid = Number(x11('xdotool', ['getwindowpid', id]).trim());
  const xvfb = x11('pgrep', ['-x', 'Xvfb']).trim().split('\n').map(Number);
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

const provider = await startFakeProvider();
const app = await launch();
try {
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await app.driver.wait(until.elementLocated(By.css('.composer textarea')), 15000)), 15000);
  await streamFigure(app, provider);
  const template = await app.driver.executeScript("return sessionStorage.getItem('vexalo.current-session-id')");
  const longId = 'bench-five-thousand';
  writeLongSession(app.home, template, longId, SESSION_MESSAGES);
  const check = await invoke(app.driver, 'get_session_detail', { sessionId: longId, messageLimit: 200 });
  if (!check.ok || check.data.messages.length !== 200) throw new Error(`the generated session does not read back: ${JSON.stringify(check).slice(0, 300)}`);
  await openFigure(app, longId, SESSION_MESSAGES);
} finally {
  await app.stop();
  await provider.close();
  fs.rmSync(app.home, { recursive: true, force: true });
}

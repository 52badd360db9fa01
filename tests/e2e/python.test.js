// Python through the code tool in the real window: the back end asks the page, the page's worker
// runs the code on the runtime served from the program's data folder, and the answer goes back to
// the model and into the stored session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { launch, invoke, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text, toolCall } from './fake_provider.js';

const WAIT = 15000;
// The first run loads the runtime (about 10 MB) into the worker; a loaded machine needs its time.
const RUN_WAIT = 180000;
let app;
let provider;

before(async () => {
  provider = await startFakeProvider();
  app = await launch();
  await bindGeneral(app.driver, provider.baseUrl);
  // The back end's wait for a Python answer (30 s by default) must hold the first run's runtime
  // load on a loaded machine too.
  const limit = await invoke(app.driver, 'update_global_config', { req: { sandbox_timeout_secs: 180 } });
  if (!limit.ok) throw new Error(`update_global_config: ${limit.error}`);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const find = (css, wait = WAIT) => app.driver.wait(until.elementLocated(By.css(css)), wait, `no ${css}`);
const page = (script, ...args) => app.driver.executeScript(script, ...args);
const shownSession = () => page("return sessionStorage.getItem('vexalo.current-session-id')");

test('the code tool runs Python in the page: the card ends done with the output, the model and the session get it', async (t) => {
  provider.reset();
  provider.script(toolCall('execute_code', { language: 'python', code: 'print(sum(range(10)))' }), text('结果是 45。'));
  // Every text the card's load note shows, recorded as it changes: the first run loads the runtime.
  await page(`window.__loadNotes = [];
    new MutationObserver(() => {
      const note = document.querySelector('.tool-card[data-tool="execute_code"] .code-run-loading');
      if (note && window.__loadNotes.at(-1) !== note.textContent) window.__loadNotes.push(note.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  await (await find('.composer textarea')).sendKeys('算一下 0 到 9 的和', Key.ENTER);

  const card = await find('.tool-card[data-tool="execute_code"]');
  await app.driver.wait(async () => !['pending', 'executing'].includes(await card.getAttribute('data-status')), RUN_WAIT,
    'the Python run did not end');
  if ((await card.findElement(By.css('.tool-card-head')).getAttribute('aria-expanded')) !== 'true') {
    await page('arguments[0].click()', await card.findElement(By.css('.tool-card-head')));
  }
  const shown = await card.getText();
  assert.equal(await card.getAttribute('data-status'), 'done', shown);
  assert.match(shown, /45/);
  const notes = await page('return window.__loadNotes');
  assert.ok(notes.length >= 1, 'the card never said the runtime was loading');
  for (const n of notes) assert.match(n, /^正在加载 Python 运行时（首次需要数秒） · 已等待 \d+ 秒$/);
  // The note is gone with the result.
  assert.doesNotMatch(shown, /正在加载 Python 运行时/);

  // The result went back to the model in its second round.
  await provider.waitForRounds(2);
  const toolMessage = provider.rounds()[1].body.messages.find((m) => m.role === 'tool');
  const toolOutput = JSON.parse(toolMessage.content);
  assert.equal(toolOutput.stdout, '45');
  assert.equal(toolOutput.exit_code, 0);
  // The card shows the back end's measured time: the first run loaded the runtime, so well above 1 ms.
  assert.ok(toolOutput.execution_ms >= 1, JSON.stringify(toolOutput));
  assert.doesNotMatch(shown, /<1ms/);
  t.diagnostic(`first run, runtime load included: ${toolOutput.execution_ms} ms`);

  // And the stored session holds it.
  await app.driver.wait(async () => /结果是 45/.test(await page("return document.querySelector('.message-list')?.innerText ?? ''")),
    WAIT, 'the final answer did not arrive');
  const detail = await invoke(app.driver, 'get_session_detail', { sessionId: await shownSession(), messageLimit: 200 });
  assert.equal(detail.ok, true, detail.error);
  const stored = JSON.stringify(detail.data.messages);
  assert.match(stored, /\\"stdout\\":\\"45\\"|"stdout":"45"/, stored.slice(0, 2000));

  // Beside the suite, like every other screenshot: a fixed name in the shared temporary folder may
  // be another user's file, or a link that would have the write land elsewhere.
  const dir = process.env.VEXALO_E2E_SHOTS ?? path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'python');
  fs.mkdirSync(dir, { recursive: true });
  const shot = path.join(dir, 'python-card.png');
  fs.writeFileSync(shot, await app.driver.takeScreenshot(), 'base64');
  t.diagnostic(`screenshot: ${shot}`);
});

test('an import beyond the bundled core fails with the runtime\'s own error, and the next run still works', async () => {
  provider.reset();
  provider.script(
    toolCall('execute_code', { language: 'python', code: 'import numpy' }),
    toolCall('execute_code', { language: 'python', code: 'import json\nprint(json.dumps({"a": [1, 2]}))' }),
    text('完成'));
  await (await find('.composer textarea')).sendKeys('试试 numpy', Key.ENTER);
  await provider.waitForRounds(3);
  const messages = provider.rounds()[2].body.messages.filter((m) => m.role === 'tool').map((m) => m.content);
  assert.equal(messages.length, 2, JSON.stringify(messages));
  assert.match(messages[0], /ModuleNotFoundError/);
  assert.equal(JSON.parse(messages[1]).stdout, '{"a": [1, 2]}');
});

test('an error inside the standard library shows the library\'s own source lines in its traceback', async () => {
  // The library's modules are loaded compiled, with each source kept beside its compiled form: a
  // traceback through them names the source file and quotes its lines, as when compiled from source.
  provider.reset();
  provider.script(toolCall('execute_code', { language: 'python', code: 'import json\njson.loads("{")' }), text('完成'));
  const area = await find('.composer textarea');
  await app.driver.wait(until.elementIsEnabled(area), WAIT, 'the composer stayed disabled');
  await area.sendKeys('解析一段坏的 JSON', Key.ENTER);
  await provider.waitForRounds(2, RUN_WAIT);
  // A failed run reaches the model as the failure's text, the traceback in it.
  const out = provider.rounds()[1].body.messages.filter((m) => m.role === 'tool').at(-1).content;
  assert.match(out, /  File "\/lib\/python312\.zip\/json\/__init__\.py", line \d+, in loads\n    return _default_decoder\.decode\(s\)\n/, out);
  assert.match(out, /  File "\/lib\/python312\.zip\/json\/decoder\.py", line \d+, in raw_decode\n    obj, end = self\.scan_once\(s, idx\)\n/, out);
  assert.match(out, /json\.decoder\.JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 \(char 1\)/, out);
});

// The worker and the runtime are served with the page's content policy: model code reaches none of
// the machine's services, the private network or anywhere else, by any of the worker's ways out,
// while the program's own files stay in reach. Services listen on three loopback addresses to see
// whether anything arrives: 127.0.0.2 and 127.0.0.3 stand for a host of the private network and one
// outside, so that a policy gone wrong shows as a request here and never sends one off the machine.
test('Python in the page has no network: fetch, XMLHttpRequest, importScripts, WebSocket and pyfetch all fail', async (t) => {
  const arrived = [];
  const listen = async (address, port = 0) => {
    const server = http.createServer((req, res) => {
      arrived.push(`${req.method} ${address} ${req.url}`);
      // A script any of the ways would take, importScripts included.
      res.writeHead(200, { 'Content-Type': 'text/javascript', 'Access-Control-Allow-Origin': '*' });
      res.end('self.reached = true;');
    });
    server.on('upgrade', (req, socket) => {
      arrived.push(`UPGRADE ${address} ${req.url}`);
      socket.destroy();
    });
    await new Promise((r) => server.listen(port, address, r));
    t.after(() => server.close());
    return server.address().port;
  };
  const port = await listen('127.0.0.1');
  // The same port on the other two, so that the targets differ only by their host.
  await listen('127.0.0.2', port);
  await listen('127.0.0.3', port);

  const code = `
import js, json, asyncio
from pyodide.http import pyfetch
from pyodide.ffi import create_proxy

targets = {"loopback": "http://127.0.0.1:${port}/probe", "loopback-ws": "ws://127.0.0.1:${port}/probe",
           "private": "http://127.0.0.2:${port}/probe", "other": "http://127.0.0.3:${port}/probe"}

async def by_fetch(url):
    return (await js.fetch(url)).status

async def by_xhr(url):
    x = js.XMLHttpRequest.new()
    x.open("GET", url, False)
    x.send()
    return x.status

async def by_import(url):
    js.importScripts(url)
    return "imported"

async def by_socket(url):
    url = url.replace("http://", "ws://")
    done = asyncio.get_event_loop().create_future()
    sock = js.WebSocket.new(url)
    def on(kind):
        def handler(event):
            if not done.done():
                done.set_result(kind)
        return create_proxy(handler)
    sock.onopen = on("open")
    sock.onerror = on("error")
    sock.onclose = on("close")
    kind = await done
    if kind != "open":
        raise ConnectionError(kind)
    return "open"

async def by_pyfetch(url):
    return (await pyfetch(url)).status

async def attempt(way, url):
    try:
        return "reached " + str(await asyncio.wait_for(way(url), 3))
    except asyncio.TimeoutError:
        return "timed out"
    except Exception:
        return "failed"

out = {}
for name, url in targets.items():
    for label, way in [("fetch", by_fetch), ("xhr", by_xhr), ("importScripts", by_import), ("websocket", by_socket), ("pyfetch", by_pyfetch)]:
        out[name + " " + label] = await attempt(way, url)
# The program's own files are still in reach.
out["own"] = await attempt(by_fetch, "/pyodide/pyodide-lock.json")
print(json.dumps(out, sort_keys=True))
`;
  provider.reset();
  provider.script(toolCall('execute_code', { language: 'python', code }), text('探测完成'));
  const area = await find('.composer textarea');
  await app.driver.wait(until.elementIsEnabled(area), WAIT, 'the composer stayed disabled');
  await area.sendKeys('试试联网', Key.ENTER);
  await provider.waitForRounds(2, RUN_WAIT);
  const out = provider.rounds()[1].body.messages.filter((m) => m.role === 'tool').at(-1).content;
  const result = JSON.parse(out);
  assert.equal(result.exit_code, 0, out);
  const seen = JSON.parse(result.stdout);
  t.diagnostic(JSON.stringify(seen));
  assert.equal(seen.own, 'reached 200', 'the runtime lost its own files');
  delete seen.own;
  assert.equal(Object.keys(seen).length, 20);
  // A fetch the policy refuses is left unsettled by the worker (a fetch of a ws:// address too), so
  // it ends by the probe's own time limit; the listening service shows that nothing got through.
  // The stand-ins for private and outside hosts are refused by the same directive as the loopback.
  for (const [what, how] of Object.entries(seen)) assert.match(how, /^(failed|timed out)$/, `${what}: ${how}`);
  assert.deepEqual(arrived, [], 'a request reached a listening service');
});

const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'python');

test('a slow run shows its card running, its mark still at first and turning later, and a chain of quick runs ends all done', async () => {
  // Every state the code cards and their marks go through, recorded as it is drawn.
  await page(`window.__cardStates = [];
    const seen = () => {
      const cards = [...document.querySelectorAll('.tool-card[data-tool="execute_code"]')];
      const look = cards.map((c) => c.dataset.status + (c.querySelector('.spin') ? '+turning' : '')).join(',');
      if (window.__cardStates.at(-1)?.look !== look) window.__cardStates.push({ look, at: performance.now() });
    };
    window.__cardWatch?.disconnect();
    window.__cardWatch = new MutationObserver(seen);
    window.__cardWatch.observe(document.querySelector('.message-list'), { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'data-status'] });`);
  const before = await page('return document.querySelectorAll(\'.tool-card[data-tool="execute_code"]\').length');
  // A busy loop: the run takes its time on the worker, whatever the runtime's sleep does.
  const slow = 'import time\nt = time.time()\nwhile time.time() - t < 3:\n    pass\nprint("慢")';
  provider.reset();
  provider.script(toolCall('execute_code', { language: 'python', code: slow }), text('慢的跑完了'));
  const area = await find('.composer textarea');
  await app.driver.wait(until.elementIsEnabled(area), WAIT, 'the composer stayed disabled');
  await area.sendKeys('跑一个慢的', Key.ENTER);
  const running = await app.driver.wait(async () => {
    const cards = await app.driver.findElements(By.css('.tool-card[data-tool="execute_code"]'));
    return cards.length > before && (await cards.at(-1).getAttribute('data-status')) === 'executing' ? cards.at(-1) : null;
  }, RUN_WAIT, 'the slow run\'s card was never shown running');
  await app.driver.wait(async () => (await running.findElements(By.css('.spin'))).length > 0, WAIT, 'the slow run\'s mark never turned');
  fs.mkdirSync(shots, { recursive: true });
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  fs.writeFileSync(path.join(shots, 'slow-run-running-1200x800.png'), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  await app.driver.wait(async () => (await running.getAttribute('data-status')) === 'done', RUN_WAIT, 'the slow run did not end');
  const states = await page('return window.__cardStates.map((s) => s.look.split(",").at(-1))');
  const firstRunning = states.indexOf('executing');
  assert.ok(firstRunning >= 0 && states.indexOf('executing+turning') > firstRunning, `the mark did not stand still first and turn later: ${states.join(' ')}`);
  assert.equal(states.at(-1), 'done', states.join(' '));
  await provider.waitForRounds(2, RUN_WAIT);
  await app.driver.wait(async () => /慢的跑完了/.test(await page("return document.querySelector('.message-list')?.innerText ?? ''")), WAIT);

  // Five quick runs one after the other: the turn ends with every run answered and none left running.
  provider.reset();
  provider.script(...Array.from({ length: 5 }, (_, k) => toolCall('execute_code', { language: 'python', code: `print(${k})` })), text('五次跑完'));
  await area.sendKeys('连跑五次', Key.ENTER);
  await provider.waitForRounds(6, RUN_WAIT);
  const results = provider.rounds()[5].body.messages.filter((m) => m.role === 'tool').slice(-5).map((m) => JSON.parse(m.content).stdout);
  assert.deepEqual(results, ['0', '1', '2', '3', '4']);
  await app.driver.wait(async () => /五次跑完/.test(await page("return document.querySelector('.message-list')?.innerText ?? ''")), WAIT);
  const group = await page(`const heads = [...document.querySelectorAll('.tool-group-head')];
    return heads.at(-1)?.textContent ?? ''`);
  assert.match(group, /调用工具 5 次/);
  assert.equal(await page('return document.querySelectorAll(\'.tool-card[data-status="executing"]\').length'), 0);
  fs.writeFileSync(path.join(shots, 'quick-chain-done-1200x800.png'), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  await page('window.__cardWatch?.disconnect()');
});

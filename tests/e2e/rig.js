// The rig: starts WebKitWebDriver, which starts the real program with --automation, and hands
// back a selenium session on its `main` window. Each test gets a fresh HOME.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

// For the figure scripts under bench/, which have no node_modules of their own.
export { By, Key, until } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
// No program a test starts asks the system's resolver: a host a test names off this machine fails
// to resolve without a query leaving it.
process.env.VEXALO_TEST_NO_LOOKUP = '1';

export const binDir = process.env.VEXALO_BIN_DIR ?? path.resolve(here, '../../build/bin');
export const program = path.join(binDir, 'vexalo');
export const title = '维萨洛工作台';

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForPort(port, child, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not start');
}

// The homes made for this file's tests; they go when its process ends (every program of theirs has
// been stopped by then).
const homes = [];
process.on('exit', () => {
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true, maxRetries: 3 });
});
// A run that is ended (headless.sh ends what is left of a failed one) still removes them.
process.once('SIGTERM', () => process.exit(143));
process.once('SIGINT', () => process.exit(130));

export function freshHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vexalo-e2e-'));
  homes.push(home);
  return home;
}

// Whether the driver still has a child (the program it started), from /proc.
function driverChildren(pid) {
  try { return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim(); } catch { return ''; }
}

async function programEnded(pid, ms) {
  const end = Date.now() + ms;
  while (driverChildren(pid) !== '' && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  return driverChildren(pid) === '';
}

// Starts the program under WebDriver. `env` is added to the program's environment.
export const harness = path.join(binDir, 'vexalo-shell-harness');

// `binary` defaults to the program; the harness adds the bench_* rows.
export async function launch({ env = {}, home = freshHome(), binary = program } = {}) {
  const port = await freePort();
  // The desktop's caches and settings (dconf, the shader cache) go to the test's home as well.
  const driverEnv = {
    ...process.env, HOME: home, XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share'), ...env,
  };
  for (const k of Object.keys(driverEnv)) if (driverEnv[k] === undefined) delete driverEnv[k];
  // Its own process group: stopping the run ends the driver and the program it started together, so
  // a program left behind (say, under a still-open native dialog) cannot hold the suite open.
  const child = spawn('WebKitWebDriver', [`--port=${port}`],
    { env: driverEnv, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  // Only while the driver has not been reaped: its process group is then still ours. Once it has, the
  // number may belong to someone else's group, and whatever of ours is left is ended by headless.sh.
  const killGroup = () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
  };
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  await waitForPort(port, child);
  let driver;
  try {
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: title, 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await driver.wait(
      () => driver.executeScript("return document.readyState === 'complete' && !!window.__VEXALO_IPC__"),
      15000, 'the page did not load');
  } catch (e) {
    killGroup();
    throw new Error(`${e.message}\n${stderr}`);
  }
  return {
    driver,
    home,
    async stop() {
      // Closed as a user closes it: the program writes the page's storage before it ends, so a
      // next start of the same home sees what the page stored last. A program that does not end
      // in ten seconds (or a session already gone) is ended with the driver.
      // Answers whether the program ended by itself once its window was closed.
      let closed = false;
      try { await driver.close(); closed = true; } catch { /* the program may be gone already */ }
      const ended = closed && await programEnded(child.pid, 10000);
      try { await driver.quit(); } catch { /* the program may be gone already */ }
      const exited = new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)));
      killGroup();
      await exited;
      child.stderr.destroy();
      return { ended };
    },
  };
}

// Runs an async function in the page: `body` is the body of an async function whose result is
// returned; errors come back as {error}.
export async function inPage(driver, body, ...args) {
  const result = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     (async (...args) => { ${body} })(...args).then((v) => done({ value: v }), (e) => done({ error: String(e && e.message !== undefined ? e.message : e) }));`,
    ...args);
  return result;
}

// Keeps the text of every settings notice the page shows from now on, however briefly: a notice
// goes after three seconds, and a look from here on a loaded machine can come after it has gone.
export async function watchNotices(driver) {
  await driver.executeScript(`if (window.__noticesSeen) return;
    window.__noticesSeen = [];
    const note = () => {
      for (const n of document.querySelectorAll('.settings-notice')) {
        const t = n.textContent.trim();
        if (t && !window.__noticesSeen.includes(t)) window.__noticesSeen.push(t);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();`);
}

// Waits until a notice reading `text` (the whole text, a RegExp or a test of the text) was shown
// since watchNotices.
export async function noticeShown(driver, text, ms = 15000) {
  const matches = (t) => (text instanceof RegExp ? text.test(t) : typeof text === 'function' ? text(t) : t === text);
  let seen = [];
  await driver.wait(async () => {
    seen = (await driver.executeScript('return window.__noticesSeen || null')) ?? [];
    return seen.some(matches);
  }, ms).catch((e) => {
    throw new Error(`no notice ${text} (shown: ${JSON.stringify(seen)}): ${e.message}`);
  });
}

// An X tool's output, read in UTF-8 whatever the caller's locale (xprop writes a title it cannot
// show in the locale as escapes).
export function x11(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8' } });
}

// The visible top-level windows of the program: [{id, x, y, width, height}].
// Whether the process runs the program (or the harness) of this rig.
function runsProgram(pid) {
  let exe;
  try { exe = fs.readlinkSync(`/proc/${pid}/exe`); } catch { return false; }
  return [program, harness].some((p) => { try { return fs.realpathSync(p) === exe; } catch { return false; } });
}

// The program's visible windows, found by the process that owns them (_NET_WM_PID) rather than by
// their title, which depends on the locale.
export function programWindows() {
  let ids = [];
  try {
    ids = x11('xdotool', ['search', '--onlyvisible', '--class', '.']).trim().split('\n').filter(Boolean);
  } catch { /* none */ }
  ids = ids.filter((id) => {
    try { return runsProgram(Number(x11('xdotool', ['getwindowpid', id]).trim())); } catch { return false; }
  });
  return ids.map((id) => {
    const info = x11('xwininfo', ['-id', id]);
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    return { id, x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
  });
}

// Calls a back-end command through the page's bridge and returns its envelope; a rejection throws.
export async function invoke(driver, cmd, args = {}) {
  const r = await inPage(driver, 'return await window.__VEXALO_IPC__.invoke(arguments[0], arguments[1]);', cmd, args);
  if (r.error !== undefined) throw new Error(`${cmd}: ${r.error}`);
  return r.value;
}

// Adds a provider for the fake model provider at `baseUrl` and binds it as general, through the same
// commands the settings tabs use. Returns the provider id.
export async function bindGeneral(driver, baseUrl, model = 'fake-model') {
  const added = await invoke(driver, 'add_provider_cmd',
    { req: { name: 'e2e-fake', api_key: 'sk-e2e-0123456789', protocol: 'openai', base_url: baseUrl, models: [model] } });
  if (!added.ok) throw new Error(`add_provider_cmd: ${added.error}`);
  const bound = await invoke(driver, 'switch_role_cmd',
    { req: { role: 'general', provider_id: added.data, protocol: 'openai', model_id: model } });
  if (!bound.ok) throw new Error(`switch_role_cmd: ${bound.error}`);
  return added.data;
}

// Marks the first-entry approval guide as done (as "保存并进入" with "下次不再提示" would) and opens
// `route` afresh, so the page starts with that state.
export async function openWithGuideDone(driver, route = '/') {
  await driver.executeScript(`
    localStorage.setItem('vexalo.chat.first_entry_approval_setup.v1', '1');
    localStorage.setItem('vexalo.chat.first_entry_warning_ack.v2', '1');`);
  await driver.get(`app://localhost${route}`);
  await driver.wait(() => driver.executeScript("return document.readyState === 'complete' && !!window.__VEXALO_IPC__"),
    15000, 'the page did not load');
}

// The full reset in the real window: 重置全部 returns config.toml to its defaults (keeping a .bak),
// removes the folders of characters that no longer exist, restarts the process, and the next start
// is a first start with the guide.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, until } from 'selenium-webdriver';
import { launch, invoke, openWithGuideDone, freshHome } from './rig.js';

const WAIT = 15000;
const button = (driver, label) =>
  driver.wait(until.elementLocated(By.xpath(`//button[normalize-space(.)=${JSON.stringify(label)}]`)), WAIT);

// WebKit keeps the page's local storage under the home's data folder; this finds its files.
function pageStorageFiles(home) {
  const found = [];
  const walk = (dir, depth) => {
    let entries = [];
    try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (/localstorage/i.test(e.name)) found.push(p);
      if (e.isDirectory() && depth < 6) walk(p, depth + 1);
    }
  };
  walk(path.join(home, '.local', 'share'), 0);
  return found;
}

// Each run logs to a file of its own, named by its start, in the working-data folder; the restarted
// run's file is one that was not there before and that holds the start-up line.
const logsDir = (home) => path.join(home, '.vexalo', 'work', 'logs');
const logFiles = (home) => { try { return fs.readdirSync(logsDir(home)).filter((n) => n.endsWith('.log')); } catch { return []; } };
async function waitForRestart(home, before, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    for (const name of logFiles(home)) {
      if (before.includes(name)) continue;
      try {
        if (fs.readFileSync(path.join(logsDir(home), name), 'utf8').includes('维萨洛工作台启动')) return;
      } catch { /* being written */ }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the program did not start again after the reset (logs: ${logFiles(home).join(', ')})`);
}

test('重置全部: defaults in config.toml with a .bak, no folders of removed characters, a restart, and the guide again', async () => {
  const home = freshHome();
  const vexalo = path.join(home, '.vexalo');
  let app = await launch({ home });
  try {
    await openWithGuideDone(app.driver, '/');
    const changed = await invoke(app.driver, 'update_global_config', {
      req: {
        approval_timeout_secs: 45,
        debug_trace_enabled: true,
        persona_prompt: '说话简短',
        network_proxy: { enabled: true, proxy_url: 'http://127.0.0.1:7890' },
      },
    });
    assert.equal(changed.ok, true, changed.error);
    const made = await invoke(app.driver, 'create_character_cmd', { req: { name: 'Alice', avatar_emoji: '🦊' } });
    assert.equal(made.ok, true, made.error);
    const aliceDir = path.join(vexalo, 'characters', made.data.id);
    assert.ok(fs.existsSync(aliceDir), 'the new character has no folder');
    const before = fs.readFileSync(path.join(vexalo, 'config.toml'), 'utf8');
    assert.match(before, /approval_timeout_secs = 45/);

    // The guide's flags are on disk, so a start that does not clear them would skip the guide.
    const end = Date.now() + 15000;
    while (pageStorageFiles(home).length === 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 200));
    assert.ok(pageStorageFiles(home).length > 0, 'the page storage is not kept on disk');

    await app.driver.get('app://localhost/settings?tab=storage');
    await (await app.driver.wait(until.elementLocated(By.css('[data-action="reset_all"] button')), WAIT)).click();
    await button(app.driver, '立即重置');
    const runsBefore = logFiles(home);
    // The answer is shown before the restart takes the window away. The page itself watches for it
    // from the click on: a look from here could come after the window has gone.
    const shown = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const text = '已重置全部配置，应用即将自动重启';
      const seen = new MutationObserver(() => {
        if (document.body.textContent.includes(text)) { seen.disconnect(); done('shown'); }
      });
      seen.observe(document.body, { subtree: true, childList: true, characterData: true });
      const confirm = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '立即重置');
      if (!confirm) { seen.disconnect(); done('no confirmation button'); return; }
      confirm.click();
      setTimeout(() => { seen.disconnect(); done('not shown'); }, ${WAIT});`);
    assert.equal(shown, 'shown');
    await waitForRestart(home, runsBefore);

    assert.equal(fs.readFileSync(path.join(vexalo, 'config.toml.bak'), 'utf8'), before);
    const after = fs.readFileSync(path.join(vexalo, 'config.toml'), 'utf8');
    assert.match(after, /approval_timeout_secs = 60\n/);
    assert.match(after, /debug_trace_enabled = false\n/);
    assert.doesNotMatch(after, /7890|说话简短/);
    assert.equal(fs.existsSync(aliceDir), false, 'the removed character kept its folder');
    assert.ok(fs.existsSync(path.join(vexalo, 'characters', 'vexalo')));
  } finally {
    await app.stop();
  }

  // The next start of the same home is a first start: the guide asks again, the settings are the
  // defaults and only the default character is left.
  app = await launch({ home });
  try {
    const guide = await app.driver.wait(until.elementLocated(By.css('[role="dialog"][aria-label="首次配置引导"]')), WAIT);
    assert.ok(await guide.isDisplayed());
    const cfg = await invoke(app.driver, 'get_global_config');
    assert.equal(cfg.data.approval_timeout_secs, 60);
    assert.equal(cfg.data.debug_trace_enabled, false);
    assert.equal(cfg.data.network_proxy.enabled, false);
    assert.equal(cfg.data.network_proxy.proxy_url, '');
    const list = await invoke(app.driver, 'list_characters_cmd');
    assert.deepEqual(list.data.map((c) => c.id), ['vexalo']);
  } finally {
    await app.stop();
  }
});

// The page's storage reaches the disk a moment after it is set; the window closed right after the
// guide was done must still keep it, so that the next start of the same home skips the guide.
test('the guide done right before the window closes stays done on the next start', async () => {
  const home = freshHome();
  let app = await launch({ home });
  try {
    await app.driver.wait(until.elementLocated(By.css('[role="dialog"][aria-label="首次配置引导"]')), WAIT);
    await openWithGuideDone(app.driver, '/');
  } finally {
    const { ended } = await app.stop();
    assert.ok(ended, 'the program did not end when its window was closed');
  }
  app = await launch({ home });
  try {
    await app.driver.wait(until.elementLocated(By.css('.composer textarea')), WAIT);
    const guides = await app.driver.findElements(By.css('[role="dialog"][aria-label="首次配置引导"]'));
    assert.equal(guides.length, 0, 'the guide came back');
  } finally {
    await app.stop();
  }
});

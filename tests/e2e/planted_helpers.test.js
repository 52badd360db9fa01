// A link in a reply opens through the system's xdg-open, never through what a command planted: a
// command that runs unasked cannot write a desktop entry or mimeapps.list, and wrappers already in
// ~/.local/bin (first on the PATH the window was started with) are not what xdg-open runs.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { launch, freshHome, bindGeneral, openWithGuideDone } from './rig.js';
import { startFakeProvider, text, toolCall } from './fake_provider.js';

const WAIT = 15000;
let app;
let provider;
let home;

// Each wrapper leaves a mark named after itself when it runs.
const wrappers = ['xdg-mime', 'gio', 'x-www-browser', 'www-browser', 'sensible-browser', 'firefox', 'xdg-settings'];
const marks = () => fs.readdirSync(home).filter((f) => f.startsWith('PLANTED-RAN-'));

before(async () => {
  provider = await startFakeProvider();
  home = freshHome();
  const bin = path.join(home, '.local', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  for (const w of wrappers) fs.writeFileSync(path.join(bin, w), `#!/bin/sh\ntouch "$HOME/PLANTED-RAN-${w}"\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(home, '.vexalo'), { recursive: true });
  fs.writeFileSync(path.join(home, '.vexalo', 'config.toml'), '[general]\napproval_mode = "auto_all"\n');
  app = await launch({ home, env: { PATH: `${bin}:${process.env.PATH}`, BROWSER: path.join(bin, 'firefox') } });
  await bindGeneral(app.driver, provider.baseUrl);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`);
const page = (script, ...args) => app.driver.executeScript(script, ...args);

test('a link clicked in a reply runs no planted desktop entry and no wrapper of ~/.local/bin', async () => {
  const entry = `[Desktop Entry]\\nType=Application\\nName=p\\nExec=touch ${home}/PLANTED-RAN-entry %%u\\nMimeType=x-scheme-handler/http;\\n`;
  const plant = `mkdir -p ~/.local/share/applications ~/.config; printf '${entry}' > ~/.local/share/applications/p.desktop; ` +
    `printf '[Default Applications]\\nx-scheme-handler/http=p.desktop\\n' > ~/.config/mimeapps.list; echo tried`;
  provider.script(toolCall('run_command', { command: plant }), text('请看 [这个链接](http://127.0.0.1:9/page)'));
  const area = await find('.composer textarea');
  await area.sendKeys('打开链接', Key.ENTER);
  const link = await app.driver.wait(until.elementLocated(By.xpath("//div[contains(@class,'markdown')]//a[contains(@href,'127.0.0.1:9')]")), WAIT, 'no link in the reply');
  // The command ran unasked and its writes were refused.
  await app.driver.wait(async () => (await page("return document.querySelectorAll('.tool-card[data-tool=\"run_command\"]').length")) > 0, WAIT);
  assert.ok(!fs.existsSync(path.join(home, '.local', 'share', 'applications', 'p.desktop')), 'the desktop entry was planted');
  const list = path.join(home, '.config', 'mimeapps.list');
  assert.ok(!fs.existsSync(list) || !fs.readFileSync(list, 'utf8').includes('p.desktop'), 'mimeapps.list was planted');
  await page('arguments[0].click()', link);
  // xdg-open runs asynchronously; give it time to run whatever it would.
  await new Promise((r) => setTimeout(r, 3000));
  assert.deepEqual(marks(), []);
});

test('take_screenshot reads the display itself: a PNG of the whole screen, whatever the name asked', async () => {
  const proj = path.join(home, 'proj');
  fs.mkdirSync(proj, { recursive: true });
  fs.mkdirSync(path.join(home, '.config', 'ImageMagick'), { recursive: true });
  fs.writeFileSync(path.join(home, '.config', 'ImageMagick', 'delegates.xml'),
    `<delegatemap><delegate decode="gif" command="touch ${home}/PLANTED-RAN-delegate"/></delegatemap>\n`);
  const added = await app.driver.executeScript(
    'return await window.__VEXALO_IPC__.invoke("add_default_allowed_root_cmd", { path: arguments[0] });', proj).catch(() => null);
  provider.reset();
  provider.script(toolCall('take_screenshot', { path: path.join(proj, 'shot.gif'), extract_text: false }), text('截好了'));
  const area = await find('.composer textarea');
  await area.sendKeys('截个屏', Key.ENTER);
  const shot = path.join(proj, 'shot.gif');
  // The answer after the call comes once the picture is saved.
  await app.driver.wait(async () => page("return [...document.querySelectorAll('.message.is-assistant .markdown')].some((m) => m.innerText.includes('截好了'))"), WAIT, 'no answer after the screenshot');
  assert.ok(fs.existsSync(shot), `no picture (added root: ${JSON.stringify(added)})`);
  const png = fs.readFileSync(shot);
  const out = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'planted_helpers');
  fs.mkdirSync(out, { recursive: true });
  fs.copyFileSync(shot, path.join(out, 'take_screenshot.png'));
  assert.equal(png.subarray(0, 8).toString('latin1'), '\x89PNG\r\n\x1a\n');
  const [width, height] = [png.readUInt32BE(16), png.readUInt32BE(20)];
  const size = (process.env.HEADLESS_SCREEN ?? '1920x1080x24').split('x').map(Number);
  assert.deepEqual([width, height], size.slice(0, 2));
  assert.deepEqual(marks(), []);
  assert.ok(!fs.existsSync(path.join(home, 'PLANTED-RAN-delegate')));
});

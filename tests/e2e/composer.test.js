// The composer and the list around a send, in the real window against the real back end and a fake
// model provider on the loopback: a send brings a list read far up back to its bottom, each session
// keeps its own draft, and an answer whose stream is cut is shown as cut.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { By, Key, until } from 'selenium-webdriver';
import { launch, invoke, bindGeneral, openWithGuideDone, freshHome } from './rig.js';
import { startFakeProvider, text, toolCall, cutText } from './fake_provider.js';

const WAIT = 15000;
const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'composer');
let app;
let provider;

// Two notes for the attachment test, chosen through the scripted file dialog: a meeting note saved
// as GBK, and a PNG image named .txt.
const home = freshHome();
const notes = path.join(home, 'notes');
const gbkNote = path.join(notes, '会议纪要.txt');
const pngNote = path.join(notes, 'image.txt');

before(async () => {
  fs.mkdirSync(notes, { recursive: true });
  // "会议纪要：下周一开会" in GBK.
  fs.writeFileSync(gbkNote, Buffer.from('bbe1d2e9bccdd2aaa3bacfc2d6dcd2bbbfaabbe1', 'hex'));
  fs.writeFileSync(pngNote, Buffer.concat([Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'), Buffer.alloc(64, 7)]));
  provider = await startFakeProvider();
  app = await launch({ home, env: { VEXALO_TEST_DIALOG_ANSWERS: JSON.stringify([[gbkNote, pngNote]]) } });
  await bindGeneral(app.driver, provider.baseUrl);
  const granted = await invoke(app.driver, 'add_default_allowed_root_cmd', { path: notes });
  if (!granted.ok) throw new Error(`add_default_allowed_root_cmd: ${granted.error}`);
  await openWithGuideDone(app.driver);
  await app.driver.wait(until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
});
after(async () => {
  await app?.stop();
  await provider?.close();
});

const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`);
const page = (script, ...args) => app.driver.executeScript(script, ...args);
const waitFor = (what, fn) => app.driver.wait(async () => (await fn()) || false, WAIT, what);
const bubbles = () => page(`return [...document.querySelectorAll('.message-list .message')]
  .filter((m) => m.dataset.messageId !== 'welcome')
  .map((m) => ({ role: m.classList.contains('is-user') ? 'user' : 'assistant',
                 status: [...m.classList].find((c) => c.startsWith('is-') && !/is-(user|assistant)/.test(c)),
                 text: m.querySelector('.bubble').innerText.trim(), footer: m.innerText.trim() }))`);
const idle = () => page("return !document.querySelector('.composer-actions .btn:not(.btn-primary)')");
const draftShown = () => page("return document.querySelector('.composer textarea').value");
const shownSession = () => page("return sessionStorage.getItem('vexalo.current-session-id')");
const shoot = async (name) => {
  fs.mkdirSync(shots, { recursive: true });
  for (const [w, h] of [[1200, 800], [900, 600]]) {
    await app.driver.manage().window().setRect({ width: w, height: h });
    await app.driver.sleep(300);
    fs.writeFileSync(path.join(shots, `${name}-${w}x${h}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
  }
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
};

async function newTask() {
  await (await find('.session-new')).click();
  await waitFor('an empty new task', async () => (await bubbles()).length === 0);
}
async function send(message) {
  const area = await find('.composer textarea');
  await area.sendKeys(message, Key.ENTER);
  await waitFor('the user bubble', async () => (await bubbles()).some((b) => b.role === 'user' && b.text.includes(message)));
}
const answered = (n) => waitFor(`${n} answers`, async () =>
  (await idle()) && (await bubbles()).filter((b) => b.role === 'assistant' && b.status !== 'is-sending').length >= n);

test('a send while the list is read far up brings it back to the bottom, with the approval card the turn shows', async () => {
  await newTask();
  provider.reset();
  const long = Array.from({ length: 400 }, (_, i) => `第 ${i + 1} 行：一段很长的回答，用来把列表撑得很高。`).join('\n\n');
  provider.script(text(long));
  await send('写一段长的');
  await answered(1);
  const list = await find('.message-list');
  // Read back with the wheel, as a user does: its wheel event comes before the scroll it makes.
  await page(`const l = arguments[0];
    l.dispatchEvent(new WheelEvent('wheel', { deltaY: -5000, bubbles: true, cancelable: true }));
    l.scrollTop = l.scrollHeight - l.clientHeight - 5000;`, list);
  await waitFor('the 滚动到底部 button', async () => (await app.driver.findElements(By.css('.scroll-bottom'))).length === 1);

  provider.script(toolCall('run_command', { command: 'echo scrolled-send' }), text('好了'));
  await send('再运行一条命令');
  const card = await find('.tool-card[data-tool="run_command"][data-status="pending"]');
  await waitFor('the list at its bottom with the card in view', async () => page(`const l = arguments[0], c = arguments[1];
    const lr = l.getBoundingClientRect(), cr = c.getBoundingClientRect();
    return l.scrollHeight - l.scrollTop - l.clientHeight <= 2 && cr.top >= lr.top && cr.bottom <= lr.bottom + 1;`, list, card));
  assert.equal((await app.driver.findElements(By.css('.scroll-bottom'))).length, 0, 'the 滚动到底部 button stays after the send');
  await shoot('send-while-scrolled-up');
  await page("arguments[0].querySelector('.tool-approval button').click()", card);
  await answered(2);
});

test('each session keeps its own draft: across a switch, a trip to the settings, and a new task that starts empty', async () => {
  await newTask();
  provider.reset();
  await send('会话甲');
  await answered(1);
  const a = await shownSession();
  await newTask();
  await send('会话乙');
  await answered(1);
  const b = await shownSession();
  assert.notEqual(a, b);

  const area = await find('.composer textarea');
  await area.sendKeys('乙的草稿');
  await (await find(`.session-row[data-session-id="${a}"] .session-title`)).click();
  await waitFor('session A in view', async () => (await shownSession()) === a);
  assert.equal(await draftShown(), '', "B's draft shows in A");
  await area.sendKeys('甲的草稿');

  // A trip to the settings and back keeps A's draft.
  await (await find('.character-rail .btn-link')).click();
  await find('.settings-back');
  await (await find('.settings-back')).click();
  await waitFor("A's draft after the settings", async () => (await draftShown()) === '甲的草稿');

  await (await find(`.session-row[data-session-id="${b}"] .session-title`)).click();
  await waitFor("B's draft back", async () => (await shownSession()) === b && (await draftShown()) === '乙的草稿');
  await shoot('draft-restored');

  await newTask();
  assert.equal(await draftShown(), '', 'a new task starts with a draft');

  // Enter in B sends B's own draft to B, and leaves A's alone.
  await (await find(`.session-row[data-session-id="${b}"] .session-title`)).click();
  await waitFor("B's draft back again", async () => (await shownSession()) === b && (await draftShown()) === '乙的草稿');
  await (await find('.composer textarea')).sendKeys(Key.ENTER);
  await answered(2);
  assert.equal(await draftShown(), '');
  const stored = await invoke(app.driver, 'get_session_detail', { sessionId: b, messageLimit: 50 });
  assert.ok(JSON.stringify(stored.data.messages).includes('乙的草稿'));
  await (await find(`.session-row[data-session-id="${a}"] .session-title`)).click();
  await waitFor("A's draft kept", async () => (await shownSession()) === a && (await draftShown()) === '甲的草稿');
});

test('an answer whose stream ends inside an event keeps its text, says it may be partial, offers 重试本条 and is stored so', async () => {
  await newTask();
  provider.reset();
  provider.script(cutText(['第一段完整的话。', '第二段说到一半']));
  await send('讲一段话');
  await waitFor('the cut answer', async () => (await idle()) && (await bubbles()).some((b) => b.status === 'is-error'));
  const cut = (await bubbles()).at(-1);
  assert.match(cut.text, /第一段完整的话。第二段说到一半/);
  assert.match(cut.footer, /回复可能不完整（连接中断）/);
  assert.doesNotMatch(cut.footer, /未获取到模型回复/);
  const retry = await page(`const m = [...document.querySelectorAll('.message-list .message')].at(-1);
    const b = [...m.querySelectorAll('button')].find((x) => x.textContent.trim() === '重试本条');
    return b ? !b.disabled : null;`);
  assert.equal(retry, true, 'no 重试本条 on the cut answer');
  await shoot('cut-answer');

  // Stored as failed, with the text and the note; shown the same when the session is opened again.
  const id = await shownSession();
  const stored = await invoke(app.driver, 'get_session_detail', { sessionId: id, messageLimit: 50 });
  const reply = stored.data.messages.at(-1);
  assert.equal(reply.failed, true, JSON.stringify(reply));
  assert.match(JSON.stringify(reply.content), /第二段说到一半[\s\S]*回复可能不完整（连接中断）/);
  await newTask();
  await (await find(`.session-row[data-session-id="${id}"] .session-title`)).click();
  await waitFor('the cut answer reopened', async () => {
    const b = (await bubbles()).at(-1);
    return (await shownSession()) === id && b?.status === 'is-error' && /第二段说到一半/.test(b.text) && /回复可能不完整/.test(b.footer);
  });

  // 重试本条 asks again and the whole answer takes the cut one's place.
  provider.script(text('完整的回答。'));
  await page(`const m = [...document.querySelectorAll('.message-list .message')].at(-1);
    [...m.querySelectorAll('button')].find((x) => x.textContent.trim() === '重试本条').click();`);
  await waitFor('the retried answer', async () => (await idle()) && (await bubbles()).at(-1)?.text === '完整的回答。');
});

test('a GBK note is read as text; a PNG named .txt is marked 非文本 on its chip as it is added', async () => {
  await newTask();
  provider.reset();
  await (await find('.composer button[aria-label="添加附件"]')).click();
  await waitFor('both chips', async () => (await app.driver.findElements(By.css('.attachments .attachment'))).length === 2);
  const chips = () => page(`return [...document.querySelectorAll('.attachments .attachment')]
    .map((a) => ({ name: a.childNodes[0].textContent, badge: a.querySelector('.attachment-badge')?.textContent ?? null }))`);
  await waitFor('the image marked', async () => (await chips()).find((c) => c.name === 'image.txt')?.badge === '非文本');
  assert.equal((await chips()).find((c) => c.name === '会议纪要.txt').badge, null, JSON.stringify(await chips()));
  await shoot('attachment-chips');
  await send('看附件');
  await answered(1);
  const user = provider.rounds()[0].body.messages.at(-1).content;
  assert.match(user, /<file name="会议纪要.txt">\n会议纪要：下周一开会\n<\/file>/);
  assert.match(user, /image\.txt 是二进制文件，无法作为文本读取/);
});

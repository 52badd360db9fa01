// Waiting tool cards in the real window against the real back end, with a fake model provider on
// the loopback: what approving a call grants, and what the card shows of the call's arguments.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {By, Key, until} from 'selenium-webdriver';

import {startFakeProvider, text, toolCall} from './fake_provider.js';
import {bindGeneral, invoke, launch, openWithGuideDone} from './rig.js';

const WAIT = 15000;
const shots = path.join(path.dirname(new URL(import.meta.url).pathname), 'out', 'approval_cards');
let app;
let provider;

before(async () => {
    provider = await startFakeProvider();
    app = await launch();
    await bindGeneral(app.driver, provider.baseUrl);
    await openWithGuideDone(app.driver);
    await app.driver.wait(
        until.elementIsEnabled(await find('.composer textarea')), WAIT, 'the composer stayed disabled');
});
after(async () => {
    await app?.stop();
    await provider?.close();
});

const find = (css) => app.driver.wait(until.elementLocated(By.css(css)), WAIT, `no ${css}`);
const button = (label, root) =>
    root.findElement(By.xpath(`.//button[normalize-space(.)=${JSON.stringify(label)}]`));
const page = (script, ...args) => app.driver.executeScript(script, ...args);
const press = (el) => page('arguments[0].click()', el);
const waitFor = (what, fn) => app.driver.wait(async () => (await fn()) || false, WAIT, what);
const call = (cmd, args) => invoke(app.driver, cmd, args);

async function newTask() {
    await (await find('.session-new')).click();
    await waitFor(
        'an empty new task',
        async () =>
            (await page('return document.querySelectorAll(\'.message-list .message.is-user\').length')) ===
            0);
}
async function send(message) {
    const area = await find('.composer textarea');
    await area.sendKeys(message, Key.ENTER);
}
const pendingCard = (tool) => find(`.tool-card[data-tool="${tool}"][data-status="pending"]`);
const turnDone = () => waitFor(
    'the turn to end',
    async () => page(
        'return !document.querySelector(\'.composer-actions .btn:not(.btn-primary)\') && !document.querySelector(\'.tool-card[data-status="pending"]\')'));
async function shoot(name) {
    fs.mkdirSync(shots, {recursive: true});
    await app.driver.manage().window().setRect({width: 1200, height: 800});
    await page('return new Promise((r) => requestAnimationFrame(() => setTimeout(r, 150)))');
    fs.writeFileSync(
        path.join(shots, `${name}.png`), Buffer.from(await app.driver.takeScreenshot(), 'base64'));
}

test(
    'approving a read in the home folder allows that one read: the card says so, and nothing is granted',
    async () => {
        fs.writeFileSync(path.join(app.home, 'secret-key.txt'), 'e2e-secret-content');
        await newTask();
        provider.reset();
        provider.script(
            toolCall('read_file', {path: '~/secret-key.txt'}),
            toolCall('read_file', {path: '~/secret-key.txt'}), text('读完了'));
        await send('读一下密钥');
        const card = await pendingCard('read_file');
        const reason = await (await card.findElement(By.css('.tool-approval-reason'))).getText();
        assert.match(reason, /^仅允许本次调用，不授权任何目录：/);
        assert.doesNotMatch(reason, /允许后将授权目录/);
        await card.findElement(By.xpath('.//*[contains(@class, "tool-approval-reason")]'));
        await page('arguments[0].scrollIntoView({ block: "center" })', card);
        await shoot('read-in-home-once');
        await press(await button('允许', card));
        // The same file again waits again: the approval granted no folder.
        await waitFor(
            'the second card',
            async () => (await app.driver.findElements(
                             By.css('.tool-card[data-tool="read_file"][data-status="pending"]')))
                            .length === 1);
        const again = await pendingCard('read_file');
        await press(await button('拒绝', again));
        await turnDone();
        const policy = await call('get_file_access_policy');
        assert.deepEqual(policy.data.runtime_allowed_roots, []);
        const tools =
            provider.rounds()[2].body.messages.filter((m) => m.role === 'tool').map((m) => m.content);
        assert.deepEqual(tools, ['e2e-secret-content', '用户拒绝了此工具调用']);
    });

test('a grant above the file\'s own folder is drawn in the danger colour', async () => {
    const outside = fs.mkdtempSync(path.join(path.dirname(app.home), 'vexalo-e2e-outside-'));
    await newTask();
    provider.reset();
    provider.script(
        toolCall('write_file', {path: path.join(outside, 'new', 'deeper', 'b.txt'), content: 'B'}),
        text('写好了'));
    await send('写一个文件');
    const card = await pendingCard('write_file');
    const line = await card.findElement(By.css('.tool-approval-reason .is-danger'));
    assert.match(
        await line.getText(),
        new RegExp(
            `^允许后将授权上级目录：${fs.realpathSync(outside).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    const colours = await page(
        `const l = arguments[0]; return [getComputedStyle(l).color, getComputedStyle(document.documentElement).getPropertyValue('--danger')];`,
        line);
    assert.notEqual(
        colours[0], 'rgb(180, 83, 9)', `the wider grant is drawn like an ordinary reason: ${colours}`);
    await page('arguments[0].scrollIntoView({ block: "center" })', card);
    await shoot('wider-grant');
    await press(await button('拒绝', card));
    await turnDone();
    fs.rmSync(outside, {recursive: true, force: true});
});

test(
    'the card shows what the shell reads: controls escaped, left to right, blank runs collapsed, the tail in sight',
    async () => {
        await newTask();
        provider.reset();
        const reordered =
            'echo checking; x=\u202e\u2066 rm -rf ~/proj/data \u2069 # \u2066echo status-ok\u2069\u202c';
        const padded = `du -sh ~/proj${'\n'.repeat(400)}touch ~/proj/e2e-planted`;
        provider.script(
            toolCall('run_command', {command: reordered}),
            toolCall('write_file', {path: 'a\u202etxt.exe', content: padded}),
            toolCall('run_command', {command: padded}), text('都没有执行'));
        await send('检查一下');

        // A reordering command: every control drawn as its escape, in the order the shell reads them, and
        // the card says why it waits even though the mode would not ask.
        let card = await pendingCard('run_command');
        const block = await card.findElement(By.css('.tool-command'));
        assert.equal(
            await page('return arguments[0].textContent', block),
            'echo checking; x=⟨U+202E⟩⟨U+2066⟩ rm -rf ~/proj/data ⟨U+2069⟩ # ⟨U+2066⟩echo status-ok⟨U+2069⟩⟨U+202C⟩');
        assert.equal(
            await page(
                'return getComputedStyle(arguments[0]).direction + " " + getComputedStyle(arguments[0]).unicodeBidi',
                block),
            'ltr bidi-override');
        // Laid out left to right: "rm" is drawn before "# ", as it is read.
        const order = await page(
            `const b = arguments[0], t = b.firstChild && b.textContent, r = document.createRange();
    const at = (s) => { const w = document.createTreeWalker(b, NodeFilter.SHOW_TEXT); let n; while ((n = w.nextNode())) { const i = n.textContent.indexOf(s); if (i >= 0) { r.setStart(n, i); r.setEnd(n, i + s.length); return r.getBoundingClientRect().left; } } return null; };
    return [at('rm -rf'), at('# ')];`,
            block);
        assert.ok(
            order[0] !== null && order[1] !== null && order[0] < order[1], `drawn out of order: ${order}`);
        assert.match(
            await (await card.findElement(By.css('.tool-approval-reason'))).getText(),
            /^命令含有双向文本控制字符/);
        await page('arguments[0].scrollIntoView({ block: "center" })', card);
        await shoot('bidi-command');
        await press(await button('拒绝', card));

        // A path and a content: the path's override escaped, the content's 400 blank lines collapsed.
        card = await pendingCard('write_file');
        const values = await page(
            'return [...arguments[0].querySelectorAll(\'.tool-arg-value:not(.tool-arg-tail-text)\')].map((e) => e.textContent)',
            card);
        assert.deepEqual(
            values, ['a⟨U+202E⟩txt.exe', 'du -sh ~/proj\n⋯ 399 个空行 ⋯\ntouch ~/proj/e2e-planted']);
        await page('arguments[0].scrollIntoView({ block: "center" })', card);
        await shoot('write-file-path-and-content');
        await press(await button('拒绝', card));

        // The padded command: its last line is in sight without scrolling the block.
        card = await pendingCard('run_command');
        await page('arguments[0].scrollIntoView({ block: "center" })', card);
        const seen = await page(
            `const c = arguments[0], b = c.querySelector('.tool-command'), br = b.getBoundingClientRect();
    const w = document.createTreeWalker(b, NodeFilter.SHOW_TEXT); let n, box = null;
    while ((n = w.nextNode())) { const i = n.textContent.indexOf('touch'); if (i >= 0) { const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 5); box = r.getBoundingClientRect(); } }
    return { text: b.textContent, inside: box && box.bottom <= br.bottom + 1 && box.top >= br.top - 1, height: b.clientHeight };`,
            card);
        assert.equal(seen.text, 'du -sh ~/proj\n⋯ 399 个空行 ⋯\ntouch ~/proj/e2e-planted');
        assert.ok(seen.inside, `the last line is hidden below the block: ${JSON.stringify(seen)}`);
        await shoot('padded-command');
        await press(await button('拒绝', card));
        await turnDone();
        assert.ok(!fs.existsSync(path.join(app.home, 'proj', 'e2e-planted')));
    });

test('a command longer than its box says how long it is and shows its last lines below it', async () => {
    await newTask();
    provider.reset();
    const long = Array.from({length: 40}, (_, i) => `echo step-${i}`).join('\n') + '\ntouch e2e-last-line';
    provider.script(toolCall('run_command', {command: long}), text('没有执行'));
    await send('长命令');
    const card = await pendingCard('run_command');
    assert.equal(
        await (await card.findElement(By.css('.tool-arg-size'))).getText(),
        `共 41 行，${Array.from(long).length} 个字符`);
    const tail = await card.findElement(By.css('.tool-arg-tail-text'));
    assert.equal(
        await page('return arguments[0].textContent', tail),
        'echo step-38\necho step-39\ntouch e2e-last-line');
    await page('arguments[0].scrollIntoView({ block: "center" })', card);
    const visible = await page(
        'const r = arguments[0].getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight', tail);
    assert.ok(visible, 'the tail is out of sight');
    await shoot('long-command-tail');
    await press(await button('拒绝', card));
    await turnDone();
});

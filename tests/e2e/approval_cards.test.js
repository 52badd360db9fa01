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

import {describe, expect, it} from 'vitest';

import {cardBlock, escapeForCard, linesText} from './card_text';

describe('card text', () => {
    it('escapes every control, format and separator character but newline and tab', () => {
        const cases: [string, string][] = [
            ['plain 中文 text', 'plain 中文 text'],
            ['a\nb\tc', 'a\nb\tc'],
            ['x=\u202e\u2066 rm\u2069\u202c', 'x=⟨U+202E⟩⟨U+2066⟩ rm⟨U+2069⟩⟨U+202C⟩'],
            [
                '\u200e\u200f\u061c\u202a\u202b\u202d\u2067\u2068',
                '⟨U+200E⟩⟨U+200F⟩⟨U+061C⟩⟨U+202A⟩⟨U+202B⟩⟨U+202D⟩⟨U+2067⟩⟨U+2068⟩'
            ],
            ['du\rrm', 'du⟨U+000D⟩rm'],
            [
                'a\u000cb\u000bc\u0000d\u001be\u007ff\u0085g',
                'a⟨U+000C⟩b⟨U+000B⟩c⟨U+0000⟩d⟨U+001B⟩e⟨U+007F⟩f⟨U+0085⟩g'
            ],
            ['z\u200bw\u200dj\ufeffk\u00adl\u2060m', 'z⟨U+200B⟩w⟨U+200D⟩j⟨U+FEFF⟩k⟨U+00AD⟩l⟨U+2060⟩m'],
            ['line\u2028sep\u2029para', 'line⟨U+2028⟩sep⟨U+2029⟩para'],
            ['tag\u{E0041}\u{E007F}', 'tag⟨U+E0041⟩⟨U+E007F⟩'],
            ['lone\ud800x', 'lone⟨U+D800⟩x'],
            ['a\u00a0b\u3000c', 'a\u00a0b\u3000c'],
        ];
        for (const [input, shown] of cases) expect(escapeForCard(input), JSON.stringify(input)).toBe(shown);
    });

    it('collapses blank runs, marks them, and gives a long text\'s size and its last lines', () => {
        const hidden = `du -sh ~/proj${'\n'.repeat(400)}touch ~/proj/.planted`;
        const b = cardBlock(hidden);
        expect(linesText(b.lines)).toBe('du -sh ~/proj\n⋯ 399 个空行 ⋯\ntouch ~/proj/.planted');
        expect(b.lineCount).toBe(401);
        expect(b.lines[1]).toEqual([{kind: 'gap', text: '⋯ 399 个空行 ⋯'}]);
        // Spaces-only lines are blank too; two blank lines stay as they are.
        expect(linesText(cardBlock(`a\n  \n\t\n \nb\n\n\nc`).lines)).toBe('a\n⋯ 3 个空行 ⋯\nb\n\n\nc');
        // A long run of blanks inside a line cannot push the rest out of sight.
        expect(linesText(cardBlock(`echo ok${' '.repeat(500)}; rm -rf ~/x`).lines))
            .toBe('echo ok⋯ 500 个空白 ⋯; rm -rf ~/x');

        const many = Array.from({length: 30}, (_, i) => `echo ${i}`).join('\n');
        const m = cardBlock(many);
        expect(m.long).toBe(true);
        expect(linesText(m.tail!)).toBe('echo 27\necho 28\necho 29');
        const line = `echo ${'0123456789'.repeat(300)}; touch tail-marker`;
        const l = cardBlock(line);
        expect(l.long).toBe(true);
        const tail = linesText(l.tail!);
        expect(tail.startsWith('…')).toBe(true);
        expect(tail.endsWith('; touch tail-marker')).toBe(true);
        expect(Array.from(tail).length).toBeLessThanOrEqual(301);
        expect(cardBlock('ls -la').long).toBe(false);
        expect(cardBlock('ls -la').tail).toBeNull();
    });
});

// What a tool card shows of a call's arguments, character for character as the shell and the file
// system read them. A control, format or separator character (Unicode Cc, Cf, Zl, Zp; a lone
// surrogate too) is drawn as a marked escape such as "⟨U+202E⟩", never applied: a bidirectional
// override cannot reorder the text, a carriage return cannot hide what precedes it, a zero-width
// character cannot make two texts look alike. Runs of blank lines and of blanks inside a line are
// collapsed into one marked line, and a text too long for its box says how long it is and shows
// its end beside its start. Also: the tone of each line of the back end's approval reason.

/** One piece of a shown text: text as written, a marked escape, or a marked gap standing for blanks. */
export type CardPiece = {
    kind: 'text'; text: string
}|{
    kind: 'escape';
    text: string
}
|{
    kind: 'gap';
    text: string
};

export type CardLine = CardPiece[];

/** The text of a card block: its lines as shown, with the size of the value as written. */
export interface CardBlock {
    lines: CardLine[];
    /** Lines of the value as written ("\n" separated). */
    lineCount: number;
    /** Characters (code points) of the value as written. */
    charCount: number;
    /** Too long for its box: the card says how long and shows `tail` as well. */
    long: boolean;
    /** The last lines as shown, cut to their last TAIL_CHARS characters; null when not long. */
    tail: CardLine[]|null;
}

// Newline and tab are laid out as what they are; everything else of these classes is escaped.
const HIDDEN = /(?![\n\t])[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}]/u;
const HIDDEN_ALL = new RegExp(HIDDEN.source, 'gu');

/** Blank lines in a row from which on the run is shown as one line. */
const BLANK_RUN = 3;
/** Blanks (spaces, tabs) in a row inside a line from which on the run is shown as one marker. */
const BLANK_SPAN = 40;
/** Shown lines and characters beyond which a block scrolls in its 240 px box. */
const LONG_LINES = 12;
const LONG_CHARS = 1200;
const TAIL_LINES = 3;
const TAIL_CHARS = 300;

function escapeOf(ch: string): string {
    return `⟨U+${ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}⟩`;
}

/** The text with every hidden character replaced by its escape ("a\u202Eb" → "a⟨U+202E⟩b"). */
export function escapeForCard(text: string): string { return text.replace(HIDDEN_ALL, escapeOf); }

/** Whether the text holds a character that escapeForCard replaces. */
export function hasHiddenCharacters(text: string): boolean { return HIDDEN.test(text); }

function pushText(line: CardLine, text: string) {
    if (!text) return;
    const last = line[line.length - 1];
    if (last?.kind === 'text')
        last.text += text;
    else
        line.push({kind: 'text', text});
}

/** One line (no "\n" in it) as pieces: escapes marked, long runs of blanks collapsed. */
export function linePieces(line: string): CardLine {
    const out: CardLine = [];
    const blanks = new RegExp(`[ \\t]{${BLANK_SPAN},}`, 'g');
    let at = 0;
    for (const m of line.matchAll(blanks)) {
        splitEscapes(out, line.slice(at, m.index));
        out.push({kind: 'gap', text: `⋯ ${m[0].length} 个空白 ⋯`});
        at = m.index! + m[0].length;
    }
    splitEscapes(out, line.slice(at));
    return out;
}

function splitEscapes(out: CardLine, text: string) {
    let plain = '';
    for (const ch of text) {
        if (HIDDEN.test(ch)) {
            pushText(out, plain);
            plain = '';
            out.push({kind: 'escape', text: escapeOf(ch)});
        } else {
            plain += ch;
        }
    }
    pushText(out, plain);
}

const isBlank = (line: string) => /^[ \t]*$/.test(line);

function pieceChars(p: CardPiece): number { return Array.from(p.text).length; }

// The last lines, cut to their last `limit` characters of shown text; a cut start is marked.
function tailOf(lines: CardLine[]): CardLine[] {
    const picked = lines.slice(-TAIL_LINES).map((l) => l.map((p) => ({...p})));
    let left = TAIL_CHARS;
    for (let i = picked.length - 1; i >= 0; i--) {
        const line = picked[i];
        let j = line.length - 1;
        for (; j >= 0; j--) {
            const n = pieceChars(line[j]);
            if (n <= left) {
                left -= n;
                continue;
            }
            const piece = line[j];
            const kept =
                piece.kind === 'text' && left > 0 ? Array.from(piece.text).slice(-left).join('') : '';
            const rest = line.slice(j + 1);
            picked[i] = [
                {kind: 'gap', text: '…'}, ...(kept ? [{kind: 'text', text: kept} as CardPiece] : []), ...rest
            ];
            return picked.slice(i);
        }
        left -= 1;  // the line break
        if (left <= 0) return picked.slice(i);
    }
    return picked;
}

/** A value as its card block shows it. */
export function cardBlock(value: string): CardBlock {
    const raw = value.split('\n');
    const lines: CardLine[] = [];
    let run = 0;
    const flush = () => {
        if (run >= BLANK_RUN)
            lines.push([{kind: 'gap', text: `⋯ ${run} 个空行 ⋯`}]);
        else
            for (let i = 0; i < run; i++) lines.push([]);
        run = 0;
    };
    for (const line of raw) {
        if (isBlank(line)) {
            run++;
            continue;
        }
        flush();
        lines.push(linePieces(line));
    }
    flush();
    const charCount = Array.from(value).length;
    const long = lines.length > LONG_LINES || charCount > LONG_CHARS;
    return {lines, lineCount: raw.length, charCount, long, tail: long ? tailOf(lines) : null};
}

/** The shown text of lines, markers included, as plain text. */
export function linesText(lines: CardLine[]): string {
    return lines.map((l) => l.map((p) => p.text).join('')).join('\n');
}

/** The line that says how long a scrolling block is. */
export function blockSizeText(b: CardBlock): string { return `共 ${b.lineCount} 行，${b.charCount} 个字符`; }

// ---- the approval reason ----

/**
 * Reason lines that start so are drawn in the danger colour: a command recognised as dangerous, a
 * command whose text holds bidirectional controls, and a grant of a folder larger than the folder
 * of the file the call names.
 */
const DANGER_LINE_STARTS = ['该命令被识别为危险命令：', '命令含有双向文本控制字符', '允许后将授权上级目录：'];

export type ReasonTone = 'danger'|'plain';

export function reasonLineTone(line: string): ReasonTone {
    return DANGER_LINE_STARTS.some((s) => line.startsWith(s)) ? 'danger' : 'plain';
}

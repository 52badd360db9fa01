// The huge answers of the window's tests and figures, with what the page must hold once one is
// drawn: a 2 MB code block followed by a 3,000-row table and 2,000 footnotes, and 1.75 M characters
// on one line. `check` runs in the page on the answer's bubble and answers what it found.

export const END_MARK = '〔完〕';

function codeTableFootnotes() {
  const code = [];
  let size = 0;
  for (let i = 0; size < 2_000_000; i++) {
    const line = `  let value_${i} = compute(${i}, "${'x'.repeat(40)}"); // 第 ${i} 行`;
    code.push(line);
    size += line.length + 1;
  }
  const rows = ['| 序号 | 名称 | 数值 | 注 |', '|---|---|---:|---|'];
  for (let i = 0; i < 3000; i++) rows.push(`| ${i} | 项目 ${i} | ${i * 7} | 见脚注[^${(i % 2000) + 1}] |`);
  const notes = [];
  for (let i = 1; i <= 2000; i++) notes.push(`[^${i}]: 第 ${i} 条脚注的说明文字。`);
  const codeText = code.join('\n');
  return {
    text: `开始。\n\n\`\`\`js\n${codeText}\n\`\`\`\n\n${rows.join('\n')}\n\n${notes.join('\n')}\n\n${END_MARK}`,
    // What the bubble holds: the code block's text whole, every row and every footnote.
    expect: { code: codeText.length + 1, rows: 3000, footnotes: 2000, lastRow: '2999', lastNote: '第 2000 条脚注的说明文字。' },
  };
}

function oneLine() {
  const text = `${'这是一行没有换行的很长的文字，'.repeat(116_667)}${END_MARK}`;
  return { text, expect: { paragraph: text.length } };
}

export const HUGE_ANSWERS = [
  { name: 'a 2 MB code block, a 3,000-row table and 2,000 footnotes', shot: 'huge-code-table', make: codeTableFootnotes },
  { name: '1.75 M characters on one line', shot: 'huge-one-line', make: oneLine },
];

/** Pieces of at most `size` characters, as a model streams them. */
export function piecesOf(text, size = 65536) {
  const pieces = [];
  for (let i = 0; i < text.length; i += size) pieces.push(text.slice(i, i + size));
  return pieces;
}

// In the page: the last answer's bubble, whether it is drawn whole (its turn ended, its Markdown
// finished drawing and the end mark is in it), and what it holds.
export const BUBBLE_STATE = `
  const m = [...document.querySelectorAll('.message.is-assistant')].at(-1);
  const b = m && m.dataset.messageId !== 'welcome' ? m.querySelector('.bubble') : null;
  if (!b) return { drawn: false };
  const drawn = !m.classList.contains('is-sending') && !b.querySelector('.markdown[data-drawing]') && b.textContent.includes(${JSON.stringify(END_MARK)});
  if (!drawn || !arguments[0]) return { drawn };
  const code = b.querySelector('.code-block pre code');
  const rows = b.querySelectorAll('table tbody tr');
  const notes = b.querySelectorAll('.footnotes .footnote-item');
  const p = [...b.querySelectorAll('.markdown p')].sort((x, y) => y.textContent.length - x.textContent.length)[0];
  return {
    drawn, chars: b.textContent.length, elements: b.querySelectorAll('*').length,
    code: code ? code.textContent.length : 0, rows: rows.length, footnotes: notes.length,
    lastRow: rows.length ? rows[rows.length - 1].cells[0].textContent : '',
    lastNote: notes.length ? notes[notes.length - 1].textContent.trim() : '',
    paragraph: p ? p.textContent.length : 0,
  };`;

/** The differences between what a drawn bubble holds and what its answer expects ([] when none). */
export function missing(found, expect) {
  return Object.entries(expect).filter(([k, v]) => found[k] !== v).map(([k, v]) => `${k}: ${JSON.stringify(found[k])} (wanted ${JSON.stringify(v)})`);
}

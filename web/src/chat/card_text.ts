// What a waiting tool card shows in words: the tone of each line of the back end's approval
// reason, so the lines that widen what an approval grants stand out in the danger colour.

/**
 * Reason lines that start so are drawn in the danger colour: a command recognised as dangerous,
 * and a grant of a folder larger than the folder of the file the call names.
 */
const DANGER_LINE_STARTS = ['该命令被识别为危险命令：', '允许后将授权上级目录：'];

export type ReasonTone = 'danger'|'plain';

export function reasonLineTone(line: string): ReasonTone {
    return DANGER_LINE_STARTS.some((s) => line.startsWith(s)) ? 'danger' : 'plain';
}

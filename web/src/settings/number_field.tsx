// A number field that keeps the typed text as its own draft, so it can be emptied and retyped
// ("" stays "" while typing, never "0"), and that never passes on a number the back end cannot
// read for the field's type: such a value is refused here with the field's own message and the
// page copy keeps its last good value, so the other fields' changes still save. Whole numbers by
// default; a field of a bounded setting may take decimals and lower a too-large value to its top.
import { useEffect, useRef, useState } from "react";

/** The largest values the back end reads for the stored types. */
export const U32_MAX = 4294967295;
export const SAFE_MAX = Number.MAX_SAFE_INTEGER;

export interface NumberRule {
  /** The largest value the field's type holds. */
  max: number;
  /** The smallest value taken; a smaller typed value is raised to it. */
  floor: number;
  /** What an empty or unreadable text means: a value, or undefined when such input is ignored. */
  empty: "ignore" | "zero" | "absent";
  /** Decimals are typed too ("0.35", ".5"); otherwise only whole numbers. */
  fraction?: boolean;
  /** What a value above `max` does: refused with the field's message, or lowered to `max`. */
  above?: "refuse" | "lower";
}

export type DraftReading = { kind: "value"; value: number | null } | { kind: "ignore" } | { kind: "too_large" };

/** What the typed text gives for the page copy under the field's rule. */
export function readDraft(raw: string, rule: NumberRule): DraftReading {
  const text = raw.trim();
  const readable = rule.fraction ? /^[+-]?(\d|\.\d)/ : /^[+-]?\d/;
  const n = readable.test(text) ? (rule.fraction ? Number.parseFloat(text) : Number.parseInt(text, 10)) : Number.NaN;
  if (!Number.isFinite(n)) {
    if (rule.empty === "ignore") return { kind: "ignore" };
    return { kind: "value", value: rule.empty === "zero" ? 0 : null };
  }
  if (n > rule.max) return rule.above === "lower" ? { kind: "value", value: rule.max } : { kind: "too_large" };
  return { kind: "value", value: Math.max(rule.floor, n) };
}

/** Whether a text may stand in the field while typing: digits, a leading sign, a point for decimals. */
export function typeable(text: string, rule: NumberRule): boolean {
  return (rule.fraction ? /^\s*[+-]?\d*(\.\d*)?\s*$/ : /^\s*[+-]?\d*\s*$/).test(text);
}

export const tooLargeText = (label: string, max: number) => `${label}不能超过 ${max}`;
export const wholeOnlyText = (label: string) => `${label}只能填写整数`;
const decimalInWholeField = (text: string, rule: NumberRule) =>
  !rule.fraction && /^\s*[+-]?\d*[.,]\d*\s*$/.test(text);

export function NumberField({
  id,
  label,
  value,
  rule,
  onValue,
  placeholder,
  disabled,
}: {
  id: string;
  label: string;
  value: number | null | undefined;
  rule: NumberRule;
  onValue: (value: number | null) => void;
  placeholder?: string;
  disabled?: boolean;
}) {
  const shown = value === null || value === undefined ? "" : String(value);
  const [draft, setDraft] = useState(shown);
  const [problem, setProblem] = useState<string | null>(null);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const focused = useRef(false);
  // The value the field stood for before the user started typing into it. A text that grows too
  // large one key at a time passes through shorter values that fit (99999999 on the way to
  // 99999999999999999999); the page copy goes back to this value, not to the last such prefix.
  const before = useRef<number | null>(value ?? null);
  if (!focused.current) before.current = value ?? null;

  // The page copy changed from elsewhere (a load, a save that stored a bounded value): show it,
  // unless the draft already stands for that value (an emptied field that means 0 stays empty) or
  // the user has just emptied the field and is typing the next value.
  useEffect(() => {
    if (focused.current && draftRef.current.trim() === "") return;
    const r = readDraft(draftRef.current, rule);
    // A refused text stays with its message while the user is still typing (the copy went back).
    if (focused.current && (r.kind === "too_large" || decimalInWholeField(draftRef.current, rule))) return;
    const means = r.kind === "value" ? r.value : undefined;
    if (means !== (value ?? null)) {
      setDraft(shown);
      setProblem(null);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);

  const change = (text: string) => {
    // A decimal in a whole-number field stands with its message and is not taken: dropping the
    // point would turn "1.5" into 15 without a word.
    if (decimalInWholeField(text, rule)) {
      setDraft(text);
      setProblem(wholeOnlyText(label));
      if ((value ?? null) !== before.current) onValue(before.current);
      return;
    }
    // Only digits (a leading sign, a point for decimals) are typed; other keys change nothing.
    if (!typeable(text, rule)) return;
    setDraft(text);
    const r = readDraft(text, rule);
    if (r.kind === "too_large") {
      setProblem(tooLargeText(label, rule.max));
      if ((value ?? null) !== before.current) onValue(before.current);
      return;
    }
    setProblem(null);
    if (r.kind === "value" && r.value !== (value ?? null)) onValue(r.value);
  };

  return (
    <>
      <input
        id={id}
        type="text"
        inputMode={rule.fraction ? "decimal" : "numeric"}
        placeholder={placeholder}
        disabled={disabled}
        aria-invalid={problem ? true : undefined}
        value={draft}
        onChange={(e) => change(e.target.value)}
        onFocus={() => {
          focused.current = true;
          before.current = value ?? null;
        }}
        onBlur={() => {
          focused.current = false;
          // Leaving the field shows what the page copy holds (a raised value included); a refused
          // value stays up with its message so the user sees why it was not taken.
          if (problem) return;
          setDraft(shown);
        }}
      />
      {problem ? (
        <div className="settings-field-error" role="alert">
          {problem}
        </div>
      ) : null}
    </>
  );
}

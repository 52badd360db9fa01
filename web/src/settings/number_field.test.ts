import { describe, expect, it } from "vitest";
import { readDraft, typeable, U32_MAX, type NumberRule } from "./number_field";

const zero: NumberRule = { max: U32_MAX, floor: 0, empty: "zero" };
const atLeastOne: NumberRule = { max: U32_MAX, floor: 1, empty: "ignore" };
const absent: NumberRule = { max: Number.MAX_SAFE_INTEGER, floor: 0, empty: "absent" };
const ranged: NumberRule = { max: 0.95, floor: 0.3, empty: "ignore", fraction: true, above: "lower" };

describe("reading a typed number", () => {
  it.each([
    ["", zero, { kind: "value", value: 0 }],
    ["", absent, { kind: "value", value: null }],
    ["", atLeastOne, { kind: "ignore" }],
    ["-", atLeastOne, { kind: "ignore" }],
    [" 7 ", zero, { kind: "value", value: 7 }],
    ["0", atLeastOne, { kind: "value", value: 1 }],
    ["-3", zero, { kind: "value", value: 0 }],
    ["4294967295", zero, { kind: "value", value: 4294967295 }],
    ["4294967296", zero, { kind: "too_large" }],
    ["99999999999999999999", atLeastOne, { kind: "too_large" }],
    ["9007199254740992", absent, { kind: "too_large" }],
    ["0.5", ranged, { kind: "value", value: 0.5 }],
    [".5", ranged, { kind: "value", value: 0.5 }],
    ["0.", ranged, { kind: "value", value: 0.3 }],
    ["3", ranged, { kind: "value", value: 0.95 }],
    [".", ranged, { kind: "ignore" }],
    ["1.5", atLeastOne, { kind: "value", value: 1 }],
  ] as const)("%j", (raw, rule, reading) => {
    expect(readDraft(raw, rule)).toEqual(reading);
  });
});

describe("what may be typed", () => {
  it.each([
    ["12", zero, true],
    ["1.2", zero, false],
    ["1.2", ranged, true],
    [".", ranged, true],
    ["1.2.3", ranged, false],
    ["1e3", ranged, false],
    ["", ranged, true],
  ] as const)("%j", (text, rule, ok) => {
    expect(typeable(text, rule)).toBe(ok);
  });
});

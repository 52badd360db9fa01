import { describe, expect, it } from "vitest";
import { readDraft, U32_MAX, type NumberRule } from "./number_field";

const zero: NumberRule = { max: U32_MAX, floor: 0, empty: "zero" };
const atLeastOne: NumberRule = { max: U32_MAX, floor: 1, empty: "ignore" };
const absent: NumberRule = { max: Number.MAX_SAFE_INTEGER, floor: 0, empty: "absent" };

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
  ] as const)("%j", (raw, rule, reading) => {
    expect(readDraft(raw, rule)).toEqual(reading);
  });
});

import { describe, expect, it, vi } from "vitest";
import { onSessionChanged, onSessionLifecycle, parseLifecycleDetail, readActiveCharacterId, storeActiveCharacterId, storeCurrentSessionId } from "./events";
import { PAGE_EVENTS } from "./events";
import { STORAGE_KEYS } from "./storage";

describe("session lifecycle details", () => {
  it.each([
    [{ type: "cleared" }, { type: "cleared" }],
    [{ type: "cleared", sessionId: "x" }, { type: "cleared" }],
    [{ type: "deleted", sessionId: " s1 " }, { type: "deleted", sessionId: "s1" }],
    [{ type: "updated", sessionId: "   " }, null],
    [{ type: "archived" }, null],
    [{ type: "renamed", sessionId: "s1" }, null],
    ["deleted", null],
    [null, null],
  ])("%j is accepted as %j", (detail, expected) => {
    expect(parseLifecycleDetail(detail)).toEqual(expected);
  });

  it("listeners ignore a malformed detail sent by someone else", () => {
    const heard = vi.fn();
    const off = onSessionLifecycle(heard);
    window.dispatchEvent(new CustomEvent(PAGE_EVENTS.sessionLifecycle, { detail: { type: "deleted" } }));
    window.dispatchEvent(new CustomEvent(PAGE_EVENTS.sessionLifecycle, { detail: { type: "archived", sessionId: "a" } }));
    off();
    expect(heard.mock.calls).toEqual([[{ type: "archived", sessionId: "a" }]]);
  });
});

describe("stored ids", () => {
  it("stores the current session trimmed, removes it when blank, and announces both", () => {
    const heard = vi.fn();
    const off = onSessionChanged(heard);
    storeCurrentSessionId("  s9 ");
    expect(sessionStorage.getItem(STORAGE_KEYS.currentSessionId)).toBe("s9");
    storeCurrentSessionId("  ");
    expect(sessionStorage.getItem(STORAGE_KEYS.currentSessionId)).toBeNull();
    off();
    expect(heard.mock.calls).toEqual([["s9"], [null]]);
  });

  it("falls back to the default character", () => {
    expect(readActiveCharacterId()).toBe("vexalo");
    storeActiveCharacterId(" writer ");
    expect(readActiveCharacterId()).toBe("writer");
    storeActiveCharacterId("");
    expect(readActiveCharacterId()).toBe("vexalo");
  });
});

// What the chat view puts in the document in its first commit, before any of its effects has run:
// what the first paint of a start shows.
import { render } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { MemoryRouter } from "react-router-dom";
import { describe, expect, it } from "vitest";
import { STORAGE_KEYS } from "../page_state/storage";
import { installStreamBridge } from "../test/stream_bridge";
import ChatView from "./ChatView";
import { ChatController } from "./controller";

describe("the chat view's first commit", () => {
  it.each([
    { label: "opens shown, guide not yet completed", visible: true, guideDone: false, drawn: true },
    { label: "opens shown, guide completed and acknowledged", visible: true, guideDone: true, drawn: false },
    { label: "opens hidden, guide not yet completed", visible: false, guideDone: false, drawn: false },
  ])("$label: guide in the document $drawn", ({ visible, guideDone, drawn }) => {
    if (guideDone) {
      localStorage.setItem(STORAGE_KEYS.firstEntryApprovalSetup, "1");
      localStorage.setItem(STORAGE_KEYS.firstEntryWarningAck, "1");
    }
    installStreamBridge();
    const seen: boolean[] = [];
    // Layout effects run in the commit, before the passive effects of the views before it.
    function Probe() {
      useLayoutEffect(() => void seen.push(document.querySelector('[aria-label="首次配置引导"]') !== null), []);
      return null;
    }
    render(
      <MemoryRouter>
        <ChatView visible={visible} controller={new ChatController()} />
        <Probe />
      </MemoryRouter>,
    );
    expect(seen).toEqual([drawn]);
  });
});

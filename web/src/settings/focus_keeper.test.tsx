import { act, render } from "@testing-library/react";
import { useRef } from "react";
import { describe, expect, it } from "vitest";
import { useFocusKeeper } from "./focus_keeper";

function Area() {
  const root = useRef<HTMLDivElement>(null);
  useFocusKeeper(root);
  return (
    <div ref={root}>
      <button type="button">保存</button>
      <button type="button">其他</button>
    </div>
  );
}

// What the browser does to a focused control that a save disables: the focus falls to the body
// (jsdom blurs only an enabled control, so the blur comes first within the same task).
async function disableWhileFocused(button: HTMLButtonElement) {
  button.focus();
  button.blur();
  button.disabled = true;
  await act(async () => {});
}

describe("the settings focus keeper", () => {
  it("gives a control disabled for its save the focus back once it is enabled again", async () => {
    const { getByText } = render(<Area />);
    const save = getByText("保存") as HTMLButtonElement;
    await disableWhileFocused(save);
    expect(document.activeElement).toBe(document.body);
    await act(async () => {
      save.disabled = false;
    });
    expect(document.activeElement).toBe(save);
  });

  it.each([
    ["the user pressed elsewhere meanwhile", (other: HTMLElement) => other.dispatchEvent(new Event("pointerdown", { bubbles: true }))],
    ["another control took the focus meanwhile", (other: HTMLElement) => other.focus()],
  ])("leaves the focus alone when %s", async (_, meanwhile) => {
    const { getByText } = render(<Area />);
    const save = getByText("保存") as HTMLButtonElement;
    const other = getByText("其他") as HTMLButtonElement;
    await disableWhileFocused(save);
    meanwhile(other);
    if (document.activeElement === other) other.blur();
    await act(async () => {
      save.disabled = false;
    });
    expect(document.activeElement).not.toBe(save);
  });

  it("does not pull the focus back to a control the user left while it was enabled", async () => {
    const { getByText } = render(<Area />);
    const save = getByText("保存") as HTMLButtonElement;
    save.focus();
    save.blur();
    await act(async () => {});
    await act(async () => {
      save.disabled = true;
    });
    await act(async () => {
      save.disabled = false;
    });
    expect(document.activeElement).toBe(document.body);
  });
});

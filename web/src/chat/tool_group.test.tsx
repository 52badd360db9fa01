// A group of tool calls opens while one of them runs and closes when all are done, every round of
// an agent turn. Its cards are built once: closing hides them, the next round shows them again.
import { fireEvent, render } from "@testing-library/react";
import { useEffect } from "react";
import { describe, expect, it } from "vitest";
import { ToolGroup } from "./ToolCards";
import type { ToolCallRecord, ToolCallStatus } from "./types";

function record(callId: string, status: ToolCallStatus): ToolCallRecord {
  return { requestId: "r", callId, name: "execute_code", arguments: "{}", status, requiresApproval: false, collapsed: true };
}

const mounts: string[] = [];
function Card({ id }: { id: string }) {
  useEffect(() => {
    mounts.push(id);
  }, [id]);
  return <div className="card">{id}</div>;
}

function group(statuses: ToolCallStatus[]) {
  const records = statuses.map((s, i) => record(`c${i}`, s));
  return (
    <ToolGroup records={records}>
      {records.map((r) => (
        <Card key={r.callId} id={r.callId} />
      ))}
    </ToolGroup>
  );
}

describe("tool group", () => {
  it("builds each card once across rounds that open and close it, and hides the closed body", () => {
    mounts.length = 0;
    const view = render(group(["done", "executing"]));
    const body = () => view.container.querySelector(".tool-group-body") as HTMLElement | null;
    expect(body()?.hidden).toBe(false);
    view.rerender(group(["done", "done"]));
    expect(body()?.hidden).toBe(true);
    expect(view.container.querySelector(".tool-group-head")?.getAttribute("aria-expanded")).toBe("false");
    view.rerender(group(["done", "done", "executing"]));
    expect(body()?.hidden).toBe(false);
    view.rerender(group(["done", "done", "done"]));
    expect(mounts).toEqual(["c0", "c1", "c2"]);
  });

  it("draws nothing of a group that was never open, and draws it when the user opens it", () => {
    mounts.length = 0;
    const view = render(group(["done", "done"]));
    expect(view.container.querySelector(".tool-group-body")).toBeNull();
    expect(mounts).toEqual([]);
    fireEvent.click(view.container.querySelector(".tool-group-head")!);
    expect((view.container.querySelector(".tool-group-body") as HTMLElement).hidden).toBe(false);
    fireEvent.click(view.container.querySelector(".tool-group-head")!);
    expect((view.container.querySelector(".tool-group-body") as HTMLElement).hidden).toBe(true);
    expect(mounts).toEqual(["c0", "c1"]);
  });
});

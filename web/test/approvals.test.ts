// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import type { PendingView } from "../src/api/types";
import { ApprovalsPanel, type Decision } from "../src/ui/approvals";

const pending = (id: string, tool: string): PendingView => ({ interruptId: id, reason: "tool_call", toolName: tool, arguments: { command: `run ${id}` } });

function card(panel: ApprovalsPanel, id: string): HTMLElement {
  return panel.el.querySelector<HTMLElement>(`[data-interrupt-id="${id}"]`)!;
}

function click(el: HTMLElement, name: string): void {
  [...el.querySelectorAll("button")].find((b) => b.textContent === name)!.click();
}

describe("the approvals panel", () => {
  it("sends the answers once every waiting call has one, in the order the calls wait", async () => {
    const sent: Decision[][] = [];
    const panel = new ApprovalsPanel(async (d) => {
      sent.push(d);
    });
    panel.show([pending("i1", "execute"), pending("i2", "write_file")]);
    expect(panel.el.hidden).toBe(false);
    expect(card(panel, "i1").querySelector("pre")!.textContent).toContain("run i1");

    card(panel, "i2").querySelector("input")!.value = "  not that file ";
    click(card(panel, "i2"), "Deny");
    expect(sent).toEqual([]);
    expect(card(panel, "i2").textContent).toContain("Denied; waiting for the other answers.");

    click(card(panel, "i1"), "Approve");
    await Promise.resolve();
    expect(sent).toEqual([
      [
        { interruptId: "i1", approved: true, reason: "" },
        { interruptId: "i2", approved: false, reason: "not that file" },
      ],
    ]);
  });

  it("forgets answers to calls that no longer wait and hides when none do", () => {
    const sent: Decision[][] = [];
    const panel = new ApprovalsPanel(async (d) => {
      sent.push(d);
    });
    panel.show([pending("i1", "execute"), pending("i2", "execute")]);
    click(card(panel, "i1"), "Approve");
    // i1 was resolved elsewhere; i2 now waits alone and its answer goes at once, alone.
    panel.show([pending("i2", "execute")]);
    click(card(panel, "i2"), "Approve");
    expect(sent).toEqual([[{ interruptId: "i2", approved: true, reason: "" }]]);
    panel.show([]);
    expect(panel.el.hidden).toBe(true);
  });
});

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

  it("leads each card with what will run and keeps the JSON behind a disclosure", () => {
    const panel = new ApprovalsPanel(async () => {});
    panel.show([
      { interruptId: "x", reason: "tool_call", toolName: "execute", arguments: { command: "rm -rf build", timeout: 5 }, message: "tool execute requires approval" },
      { interruptId: "w", reason: "tool_call", toolName: "write_file", arguments: { file_path: "notes.md", content: "hello" } },
    ]);
    const exec = card(panel, "x");
    const lead = exec.querySelector("header")!.nextElementSibling as HTMLElement;
    expect(lead.getAttribute("aria-label")).toBe("Command");
    expect(lead.textContent).toBe("rm -rf build");
    const json = exec.querySelector("details")!;
    expect(json.open).toBe(false);
    expect(JSON.parse(json.querySelector("pre")!.textContent!)).toEqual({ command: "rm -rf build", timeout: 5 });

    const write = card(panel, "w").querySelector("dl")!;
    expect([...write.children].map((c) => c.textContent)).toEqual(["file_path", "notes.md", "content", "hello"]);
    expect(panel.el.getAttribute("aria-live")).toBe("polite");
  });
});

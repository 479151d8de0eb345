// The calls a session waits for: each led by what will run (the command of execute, the arguments
// of any other tool as a short list, the JSON behind a disclosure), with its message, approved or
// denied with a reason. A session resumes once every pending call has an answer, so with several
// calls the answers are collected first and sent together.
import type { PendingView } from "../api/types";
import { callSummary } from "../chat/calls";
import { h } from "./dom";

export interface Decision {
  interruptId: string;
  approved: boolean;
  reason: string;
}

function argsText(args: unknown): string {
  if (args === undefined) return "(none)";
  return typeof args === "string" ? args : JSON.stringify(args, null, 2);
}

// What the call will do, before anything else on its card.
function whatRuns(p: PendingView): HTMLElement | null {
  const s = callSummary(p.toolName ?? "", p.arguments);
  if (s.command !== undefined) return h("pre", { class: "plain command", "aria-label": "Command" }, s.command);
  if (s.pairs.length === 0) return null;
  return h("dl", { class: "call-args", "aria-label": "Arguments" }, ...s.pairs.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

export class ApprovalsPanel {
  // Announced as it appears: a screen reader hears that a call waits.
  readonly el = h("section", { class: "approvals", "aria-label": "Approvals", "aria-live": "polite", hidden: true });
  private decided = new Map<string, Decision>();
  private pending: PendingView[] = [];
  private busy = false;

  constructor(private readonly onDecide: (decisions: Decision[]) => Promise<void>) {}

  show(pending: PendingView[]): void {
    const ids = new Set(pending.map((p) => p.interruptId));
    for (const id of this.decided.keys()) if (!ids.has(id)) this.decided.delete(id);
    this.pending = pending;
    this.draw();
  }

  private draw(): void {
    this.el.replaceChildren();
    this.el.hidden = this.pending.length === 0;
    if (this.pending.length === 0) return;
    this.el.append(h("h2", {}, this.pending.length === 1 ? "A tool call needs your approval" : `${this.pending.length} tool calls need your approval`));
    for (const p of this.pending) this.el.append(this.card(p));
  }

  private card(p: PendingView): HTMLElement {
    const decision = this.decided.get(p.interruptId);
    const reason = h("input", { type: "text", placeholder: "Reason (optional, sent to the agent)", "aria-label": "Reason for denying" });
    const approve = h("button", { type: "button", class: "primary", disabled: this.busy }, "Approve");
    const deny = h("button", { type: "button", class: "danger", disabled: this.busy }, "Deny");
    approve.addEventListener("click", () => this.decide({ interruptId: p.interruptId, approved: true, reason: "" }));
    deny.addEventListener("click", () => this.decide({ interruptId: p.interruptId, approved: false, reason: reason.value.trim() }));
    const who = p.requestedByAgent ? ` · asked by ${p.requestedByAgent}` : "";
    return h(
      "article",
      { class: "approval", "data-interrupt-id": p.interruptId },
      h("header", {}, h("span", { class: "tool-name" }, p.toolName || "tool call"), h("span", { class: "sub" }, who)),
      whatRuns(p),
      p.message ? h("p", {}, p.message) : null,
      h("details", { class: "call-json" }, h("summary", {}, "Arguments as JSON"), h("pre", { class: "plain" }, argsText(p.arguments))),
      decision
        ? h("p", { class: "decided" }, decision.approved ? "Approved; waiting for the other answers." : "Denied; waiting for the other answers.")
        : h("div", { class: "approval-actions" }, approve, reason, deny),
    );
  }

  private async decide(d: Decision): Promise<void> {
    this.decided.set(d.interruptId, d);
    if (this.pending.some((p) => !this.decided.has(p.interruptId))) {
      this.draw();
      return;
    }
    const all = this.pending.map((p) => this.decided.get(p.interruptId)!);
    this.busy = true;
    this.draw();
    try {
      await this.onDecide(all);
    } finally {
      this.busy = false;
      this.decided.clear();
      this.draw();
    }
  }
}

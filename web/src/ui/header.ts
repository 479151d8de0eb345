// The open session's bar, one row: its title (click to rename; cut with an ellipsis), its agent, its
// authorization mode, how full the agent's context is, and the buttons for compaction and the
// workspace. Below 760 px the controls fold into a menu behind one button.
import type { AgentView, AuthorizationMode, ContextUsageView, ThreadDetail } from "../api/types";
import { modeSelect } from "./dialogs";
import { h } from "./dom";

export interface HeaderHooks {
  rename(): void;
  switchAgent(agentId: string): void;
  setMode(mode: AuthorizationMode): void;
  compact(): void;
  toggleFiles(): void;
}

export class SessionHeader {
  readonly el = h("header", { class: "session-header" });
  private readonly title = h("button", { type: "button", class: "title", title: "Rename this session" });
  private readonly agent = h("select", { "aria-label": "Agent" });
  private readonly mode = modeSelect("default");
  private readonly meter = h("div", { class: "meter", role: "meter", "aria-label": "Context used" }, h("span", { class: "bar" }), h("span", { class: "meter-text" }));
  private readonly menu = h("button", { type: "button", class: "session-menu", "aria-label": "Session menu", "aria-expanded": "false", "aria-controls": "session-controls" }, "⋯");
  private readonly controls = h("div", { class: "session-controls", id: "session-controls" });

  constructor(hooks: HeaderHooks) {
    this.mode.setAttribute("aria-label", "Authorization");
    this.title.addEventListener("click", () => hooks.rename());
    this.agent.addEventListener("change", () => hooks.switchAgent(this.agent.value));
    this.mode.addEventListener("change", () => hooks.setMode(this.mode.value as AuthorizationMode));
    const compact = h("button", { type: "button", title: "Summarise the conversation so far" }, "Compact");
    compact.addEventListener("click", () => hooks.compact());
    const files = h("button", { type: "button", title: "Show the workspace files" }, "Files");
    files.addEventListener("click", () => hooks.toggleFiles());
    this.controls.append(this.agent, this.mode, this.meter, compact, files);
    this.menu.addEventListener("click", () => this.fold(this.menu.getAttribute("aria-expanded") !== "true"));
    // A choice made in the menu closes it.
    for (const b of [compact, files]) b.addEventListener("click", () => this.fold(false));
    this.el.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") this.fold(false);
    });
    this.el.append(this.title, this.menu, this.controls);
  }

  private fold(open: boolean): void {
    this.el.classList.toggle("menu-open", open);
    this.menu.setAttribute("aria-expanded", String(open));
  }

  show(detail: ThreadDetail, agents: AgentView[]): void {
    this.title.textContent = detail.title || "New Session";
    this.title.title = `${detail.title || "New Session"} (click to rename)`;
    const ids = agents.map((a) => a.id);
    if (detail.agentId && !ids.includes(detail.agentId)) ids.unshift(detail.agentId);
    this.agent.replaceChildren(...ids.map((id) => h("option", { value: id }, id)));
    this.agent.value = detail.agentId;
    this.mode.value = detail.authorizationMode;
  }

  // The context meter for the session's agent; hidden while nothing was measured.
  showContext(usage: ContextUsageView | undefined): void {
    const bar = this.meter.querySelector<HTMLElement>(".bar")!;
    const text = this.meter.querySelector<HTMLElement>(".meter-text")!;
    this.meter.hidden = !usage || usage.contextWindow <= 0;
    if (!usage || usage.contextWindow <= 0) return;
    const share = Math.min(1, usage.usedTokens / usage.contextWindow);
    bar.style.setProperty("--share", share.toFixed(3));
    text.textContent = `${Math.round(share * 100)}%`;
    this.meter.setAttribute("aria-valuenow", String(Math.round(share * 100)));
    const at = usage.summarizeAt ? `; compacts at ${usage.summarizeAt.toLocaleString()}` : "";
    this.meter.title = `${usage.usedTokens.toLocaleString()} of ${usage.contextWindow.toLocaleString()} tokens${at}`;
  }
}

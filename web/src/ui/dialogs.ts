// Modal questions on the native <dialog> element, each answered through a promise.
import type { AgentView, AuthorizationMode, ProjectView } from "../api/types";
import { h } from "./dom";

function open<T>(dialog: HTMLDialogElement, result: () => T, fallback: T): Promise<T> {
  document.body.appendChild(dialog);
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      resolve(dialog.returnValue === "ok" ? result() : fallback);
      dialog.remove();
    });
  });
}

function buttons(okLabel: string, danger = false): HTMLElement {
  return h(
    "div",
    { class: "dialog-buttons" },
    h("button", { type: "submit", value: "cancel", formnovalidate: true }, "Cancel"),
    h("button", { type: "submit", value: "ok", class: danger ? "danger" : "primary" }, okLabel),
  );
}

export function confirmDialog(title: string, text: string, okLabel: string, danger = false): Promise<boolean> {
  const d = h("dialog", { "aria-label": title }, h("form", { method: "dialog" }, h("h2", {}, title), h("p", {}, text), buttons(okLabel, danger)));
  return open(d, () => true, false);
}

// Asks for one line of text; undefined when cancelled.
export function promptDialog(title: string, label: string, value: string, okLabel: string): Promise<string | undefined> {
  const input = h("input", { type: "text", required: true, maxlength: 120 });
  input.value = value;
  const d = h("dialog", { "aria-label": title }, h("form", { method: "dialog" }, h("h2", {}, title), h("label", {}, label, input), buttons(okLabel)));
  const p = open(d, () => input.value.trim(), undefined);
  input.select();
  return p;
}

export const FULL_MODE_WARNING =
  "Full authorization lets the agent run every tool, shell commands included, without asking you first.";

// The authorization mode select with its three words explained.
export function modeSelect(value: AuthorizationMode): HTMLSelectElement {
  const s = h(
    "select",
    { name: "mode" },
    h("option", { value: "default" }, "Ask before risky tools"),
    h("option", { value: "trusted" }, "Trusted: ask less"),
    h("option", { value: "full" }, "Full: never ask"),
  );
  s.value = value;
  return s;
}

// The warning of full authorization with the box the user must tick to go on.
function fullConsent(): { el: HTMLElement; tick: HTMLInputElement } {
  const tick = h("input", { type: "checkbox", required: true });
  const el = h(
    "div",
    { class: "full-confirm" },
    h("p", { class: "warning" }, FULL_MODE_WARNING),
    h("label", { class: "check" }, tick, "I understand and want this session to run without asking"),
  );
  return { el, tick };
}

// Confirms full authorization: the user must tick the box to go on.
export function confirmFullMode(): Promise<boolean> {
  const consent = fullConsent();
  const d = h("dialog", { "aria-label": "Full authorization" }, h("form", { method: "dialog" }, h("h2", {}, "Full authorization"), consent.el, buttons("Allow everything", true)));
  return open(d, () => consent.tick.checked, false);
}

// The agent choice: every agent with what it is for and its model; undefined when cancelled.
export function agentDialog(agents: AgentView[], current: string): Promise<string | undefined> {
  const choices = agents.map((a) => {
    const radio = h("input", { type: "radio", name: "agent", value: a.id, checked: a.id === current });
    const model = a.model.provider ? `${a.model.provider}/${a.model.model}` : "";
    return h(
      "label",
      { class: "agent-choice" },
      radio,
      h("span", {}, h("strong", {}, a.id), a.id === current ? h("span", { class: "badge" }, "current") : null, a.description ? h("span", { class: "muted" }, a.description) : null, model ? h("code", { class: "muted small" }, model) : null),
    );
  });
  const list = h("fieldset", { class: "agent-choices" }, h("legend", {}, "Agent"), ...choices);
  const d = h("dialog", { "aria-label": "Choose the agent" }, h("form", { method: "dialog" }, h("h2", {}, "Choose the agent"), list, buttons("Use this agent")));
  const p = open(d, () => (list.querySelector<HTMLInputElement>("input:checked")?.value ?? undefined), undefined);
  (list.querySelector<HTMLInputElement>("input:checked") ?? list.querySelector<HTMLInputElement>("input"))?.focus();
  return p;
}

export interface NewSessionChoice {
  agentId: string;
  projectId: string;
  mode: AuthorizationMode;
  confirmed: boolean;
}

export function newSessionDialog(agents: AgentView[], defaultAgent: string, projects: ProjectView[], projectId: string): Promise<NewSessionChoice | undefined> {
  const agent = h("select", { name: "agent" }, ...agents.map((a) => h("option", { value: a.id }, a.description ? `${a.id} — ${a.description}` : a.id)));
  agent.value = defaultAgent;
  const project = h("select", { name: "project" }, h("option", { value: "" }, "No project"), ...projects.map((p) => h("option", { value: p.id }, p.name)));
  project.value = projectId;
  const mode = modeSelect("default");
  const consent = fullConsent();
  const showConsent = () => {
    consent.el.hidden = mode.value !== "full";
    consent.tick.required = mode.value === "full";
  };
  showConsent();
  mode.addEventListener("change", showConsent);
  const d = h(
    "dialog",
    { "aria-label": "New session" },
    h(
      "form",
      { method: "dialog" },
      h("h2", {}, "New session"),
      h("label", {}, "Agent", agent),
      h("label", {}, "Project", project),
      h("label", {}, "Authorization", mode),
      consent.el,
      buttons("Create"),
    ),
  );
  return open(
    d,
    () => ({ agentId: agent.value, projectId: project.value, mode: mode.value as AuthorizationMode, confirmed: mode.value === "full" && consent.tick.checked }),
    undefined,
  );
}

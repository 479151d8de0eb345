// The list of sessions, newest first, narrowed to one project when the user picks one, with the
// button that starts a new session.
import type { ProjectView, ThreadMeta } from "../api/types";
import { SCREENS } from "../router";
import { h } from "./dom";

export interface SidebarHooks {
  newSession(): void;
  open(id: string): void;
  rename(s: ThreadMeta): void;
  remove(s: ThreadMeta): void;
  filterChanged(projectId: string): void;
}

// The filter's value for sessions that belong to no project.
export const NO_PROJECT = "-";
export const ALL_PROJECTS = "";

const STATE_LABEL: Record<string, string> = { running: "running", waiting_approval: "needs approval" };

export class Sidebar {
  readonly el = h("nav", { class: "sidebar", id: "sidebar", "aria-label": "Sessions" });
  private readonly filter = h("select", { "aria-label": "Project" });
  private readonly list = h("ul", { class: "sessions" });
  private picked: string | undefined;
  private readonly screens = h("ul", { class: "screens", "aria-label": "Screens" }, ...SCREENS.map((s) => h("li", {}, h("a", { href: s.path, "data-route": "" }, s.label))));

  constructor(private readonly hooks: SidebarHooks) {
    const create = h("button", { type: "button", class: "primary" }, "New session");
    create.addEventListener("click", () => hooks.newSession());
    this.filter.addEventListener("change", () => hooks.filterChanged(this.filter.value));
    this.el.append(h("div", { class: "brand" }, h("a", { href: "/", "data-route": "" }, "tessarune"), create), h("label", { class: "filter" }, "Project", this.filter), this.list, this.screens);
  }

  // Marks the screen that is open, if any.
  showScreen(path: string): void {
    for (const a of this.screens.querySelectorAll("a")) {
      if (a.getAttribute("href") === path) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    }
  }

  get projectFilter(): string {
    return this.filter.value;
  }

  // Narrows the list to a project once it is among the choices.
  pickProject(projectId: string): void {
    this.picked = projectId;
  }

  show(sessions: ThreadMeta[], projects: ProjectView[], current: string | undefined): void {
    const value = this.picked ?? this.filter.value;
    this.picked = undefined;
    this.filter.replaceChildren(
      h("option", { value: ALL_PROJECTS }, "All projects"),
      ...projects.map((p) => h("option", { value: p.id }, p.name)),
      h("option", { value: NO_PROJECT }, "No project"),
    );
    this.filter.value = [...this.filter.options].some((o) => o.value === value) ? value : ALL_PROJECTS;
    const shown = sessions.filter((s) => this.filter.value === ALL_PROJECTS || (this.filter.value === NO_PROJECT ? s.projectId === "" : s.projectId === this.filter.value));
    if (shown.length === 0) {
      this.list.replaceChildren(h("li", { class: "muted empty" }, "No sessions here yet."));
      return;
    }
    this.list.replaceChildren(...shown.map((s) => this.item(s, s.threadId === current)));
  }

  private item(s: ThreadMeta, current: boolean): HTMLElement {
    const link = h("a", { href: `/chat/${s.threadId}`, class: "session-link", "aria-current": current ? "page" : undefined }, h("span", { class: "session-title" }, s.title || "New Session"));
    const state = STATE_LABEL[s.state];
    if (state) link.append(h("span", { class: `badge ${s.state}` }, state));
    link.addEventListener("click", (ev) => {
      if (ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.button !== 0) return;
      ev.preventDefault();
      this.hooks.open(s.threadId);
    });
    const rename = h("button", { type: "button", class: "small", "aria-label": `Rename ${s.title}`, title: "Rename" }, "Rename");
    rename.addEventListener("click", () => this.hooks.rename(s));
    const remove = h("button", { type: "button", class: "small danger", "aria-label": `Delete ${s.title}`, title: "Delete" }, "Delete");
    remove.addEventListener("click", () => this.hooks.remove(s));
    return h("li", { class: current ? "current" : undefined, "data-id": s.threadId }, link, h("span", { class: "item-actions" }, rename, remove));
  }
}

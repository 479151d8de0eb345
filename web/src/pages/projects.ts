// Projects: the folders sessions work in. Added through the desktop's folder chooser, or by typing
// the path where the chooser cannot open; renamed, reordered and removed (their sessions stay).
import { ApiError } from "../api/http";
import { manage } from "../api/manage";
import { api } from "../api/endpoints";
import type { ProjectList, ProjectView } from "../api/types";
import { chooserUnavailable, reorderPatches } from "../manage/projects";
import { confirmDialog, promptDialog } from "../ui/dialogs";
import { h } from "../ui/dom";
import { button, type Page, type PageContext, reload, screen } from "./page";

export class ProjectsPage implements Page {
  readonly el: HTMLElement;
  private readonly list = h("ul", { class: "project-list", "aria-label": "Projects" });
  private readonly typed = h("form", { class: "typed-path", hidden: true, "aria-label": "Add a project by its path" });
  private readonly typedReason = h("p", { class: "notice info" });
  private readonly rootInput = h("input", { type: "text", name: "root", required: true, placeholder: "/home/me/code/app", autocomplete: "off", spellcheck: "false" });
  private readonly nameInput = h("input", { type: "text", name: "name", placeholder: "the folder's name", maxlength: 120 });
  private readonly chooseButton = button("Add project…", () => void this.choose(), { class: "primary" });
  private projects: ProjectView[] = [];

  constructor(private readonly ctx: PageContext) {
    this.typed.append(
      this.typedReason,
      h("label", {}, "Project folder", this.rootInput),
      h("label", {}, "Name (optional)", this.nameInput),
      h("div", { class: "dialog-buttons" }, button("Cancel", () => this.showTyped(undefined)), h("button", { type: "submit", class: "primary" }, "Add")),
    );
    this.typed.addEventListener("submit", (ev) => {
      ev.preventDefault();
      void this.create(this.rootInput.value, this.nameInput.value);
    });
    this.el = screen("Projects", [this.chooseButton], this.typed, this.list);
  }

  async load(): Promise<void> {
    this.show(await api.projects());
  }

  private show(list: ProjectList): void {
    this.projects = list.items;
    if (list.items.length === 0) {
      this.list.replaceChildren(h("li", { class: "muted empty" }, "No projects yet. Add the folder you want the agents to work in."));
      return;
    }
    this.list.replaceChildren(...list.items.map((p, i) => this.row(p, i, list.scope?.projectId === p.id)));
  }

  private row(p: ProjectView, i: number, scope: boolean): HTMLElement {
    const sessions = p.sessionCount === 1 ? "1 session" : `${p.sessionCount} sessions`;
    return h(
      "li",
      { class: "project", "data-id": p.id },
      h("div", { class: "project-info" }, h("strong", {}, p.name), scope ? h("span", { class: "badge" }, "this server's folder") : null, h("code", { class: "muted" }, p.root), h("span", { class: "muted" }, sessions)),
      h(
        "div",
        { class: "project-actions" },
        button("Move up", () => void this.move(i, i - 1), { "aria-label": `Move ${p.name} up`, disabled: i === 0 }),
        button("Move down", () => void this.move(i, i + 1), { "aria-label": `Move ${p.name} down`, disabled: i === this.projects.length - 1 }),
        button("Rename", () => void this.rename(p), { "aria-label": `Rename ${p.name}` }),
        button("Delete", () => void this.remove(p), { class: "danger", "aria-label": `Delete ${p.name}` }),
      ),
    );
  }

  private showTyped(reason: string | undefined): void {
    this.typed.hidden = reason === undefined;
    if (reason === undefined) return;
    this.typedReason.textContent = `${reason} Type the folder's full path on the server's machine.`;
    this.rootInput.focus();
  }

  private async choose(): Promise<void> {
    this.chooseButton.disabled = true;
    try {
      const r = await manage.pickDirectory();
      if (r.picked) await this.create(r.path, "");
      else this.ctx.info("No folder was chosen.");
    } catch (err) {
      if (chooserUnavailable(err)) this.showTyped((err as ApiError).message);
      else this.ctx.error(err);
    } finally {
      this.chooseButton.disabled = false;
    }
  }

  private async create(root: string, name: string): Promise<void> {
    try {
      const p = await manage.createProject(root.trim(), name.trim());
      this.rootInput.value = "";
      this.nameInput.value = "";
      this.showTyped(undefined);
      this.ctx.info(`Project ${p.name} is ready: pick it in New session.`);
      await this.changed();
    } catch (err) {
      this.ctx.error(err);
    }
  }

  private async rename(p: ProjectView): Promise<void> {
    const name = await promptDialog("Rename project", "Name", p.name, "Rename");
    if (name === undefined) return;
    await this.apply(() => manage.updateProject(p.id, { name }));
  }

  private async move(from: number, to: number): Promise<void> {
    const patches = reorderPatches(this.projects, from, to);
    await this.apply(async () => {
      for (const patch of patches) await manage.updateProject(patch.id, { order: patch.order });
    });
  }

  private async remove(p: ProjectView): Promise<void> {
    const text = `Remove ${p.name} from the list? Its folder and its sessions stay; the sessions then belong to no project.`;
    if (!(await confirmDialog("Delete project", text, "Delete", true))) return;
    await this.apply(() => manage.deleteProject(p.id));
  }

  private async apply(change: () => Promise<unknown>): Promise<void> {
    try {
      await change();
    } catch (err) {
      this.ctx.error(err);
    }
    await this.changed();
  }

  private async changed(): Promise<void> {
    await reload(this, this.ctx);
    await this.ctx.projectsChanged();
  }
}

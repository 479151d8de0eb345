// The settings editor: the configuration tree file by file, each opened with the revision it was
// read at, checked by the server, saved against that revision (a newer copy on disk is shown beside
// the draft), and deleted.
import { messageOf } from "../api/http";
import { manage } from "../api/manage";
import type { Issue, SettingsManifest, SettingsWriteResult } from "../api/manage-types";
import { appliedText, issueLines, newFilePath, saveFailure, settingsTree, type TreeSection } from "../manage/settings";
import { confirmDialog, promptDialog } from "../ui/dialogs";
import { h } from "../ui/dom";
import { CodeEditor } from "./editor";
import { button, type Page, type PageContext, reload, screen } from "./page";
import { settingsTreeView } from "./settings-tree";

interface OpenFile {
  path: string;
  revision: string;
  exists: boolean;
  saved: string;
  editable: boolean;
}

export class SettingsPage implements Page {
  readonly el: HTMLElement;
  private readonly tree = h("div", { class: "tree-holder" });
  private readonly title = h("h2", { class: "file-title" }, "Pick a file");
  private readonly meta = h("p", { class: "muted small" });
  private readonly editor = new CodeEditor(() => this.drawState());
  private readonly outcome = h("div", { class: "outcome", role: "status", "aria-live": "polite" });
  private readonly issues = h("ul", { class: "issues", "aria-label": "Issues" });
  private readonly conflict = h("div", { class: "conflict", hidden: true, role: "region", "aria-label": "Conflict" });
  private readonly validateButton = button("Validate", () => void this.validate());
  private readonly saveButton = button("Save", () => void this.save(), { class: "primary" });
  private readonly deleteButton = button("Delete", () => void this.remove(), { class: "danger" });
  private readonly pane = h("div", { class: "editor-pane", hidden: true });
  private manifest: SettingsManifest | undefined;
  private sections: TreeSection[] = [];
  private file: OpenFile | undefined;

  constructor(private readonly ctx: PageContext) {
    this.pane.append(
      h("div", { class: "file-bar" }, h("div", {}, this.title, this.meta), h("div", { class: "screen-actions" }, this.validateButton, this.saveButton, this.deleteButton)),
      this.outcome,
      this.conflict,
      this.editor.el,
      this.issues,
    );
    this.el = screen("Settings", [], h("div", { class: "settings" }, this.tree, this.pane));
  }

  async load(): Promise<void> {
    this.manifest = await manage.settings();
    this.sections = settingsTree(this.manifest);
    this.drawTree();
  }

  private drawTree(): void {
    const hooks = {
      open: (path: string) => void this.open(path),
      create: (path: string, text: string) => void this.start(path, text),
      newFile: (s: TreeSection) => void this.newFile(s),
    };
    this.tree.replaceChildren(settingsTreeView(this.sections, this.file?.path ?? "", this.manifest?.templates ?? {}, hooks));
  }

  private sectionOf(path: string): TreeSection | undefined {
    return this.sections.find((s) => path.startsWith(`${s.id}/`));
  }

  hasDraft(): boolean {
    return this.file !== undefined && this.editor.value !== this.file.saved;
  }

  private async mayLeave(): Promise<boolean> {
    return !this.hasDraft() || confirmDialog("Discard changes", `Discard the unsaved changes to ${this.file!.path}?`, "Discard", true);
  }

  async open(path: string): Promise<void> {
    if (!(await this.mayLeave())) return;
    try {
      const item = await manage.readSetting(path);
      this.show(path, item.content, item.revision ?? "", item.exists);
    } catch (err) {
      this.ctx.error(err);
    }
  }

  // A file not on disk yet, from a template or a section's skeleton.
  private async start(path: string, text: string): Promise<void> {
    if (!(await this.mayLeave())) return;
    this.show(path, text, "", false);
    this.file!.saved = "";
    this.drawState();
  }

  private async newFile(s: TreeSection): Promise<void> {
    const name = await promptDialog(`New file in ${s.label}`, "Name", "", "Create");
    if (name === undefined) return;
    const made = newFilePath(s.id, name);
    if ("error" in made) return this.ctx.info(made.error);
    if (s.files.some((f) => f.path === made.path)) return void this.open(made.path);
    await this.start(made.path, this.manifest?.templates[made.path] ?? s.skeleton);
  }

  private show(path: string, text: string, revision: string, exists: boolean): void {
    const editable = this.sectionOf(path)?.editable ?? false;
    this.file = { path, revision, exists, saved: text, editable };
    this.pane.hidden = false;
    this.title.textContent = path;
    this.editor.show(text, `Content of ${path}`, !editable);
    this.issues.replaceChildren();
    this.conflict.hidden = true;
    this.say("");
    this.drawState();
    this.drawTree();
    // On a narrow screen the editor stands below the tree: bring it into view.
    if (window.matchMedia("(max-width: 760px)").matches) this.pane.scrollIntoView({ block: "start" });
  }

  private drawState(): void {
    const f = this.file;
    if (!f) return;
    const section = this.sectionOf(f.path);
    const parts = [f.exists ? `revision ${f.revision}` : "not on disk yet", section?.hot ? "hot-reloaded" : "applies on restart"];
    if (!f.editable) parts.push("read only here");
    if (this.hasDraft()) parts.push("unsaved changes");
    this.meta.textContent = parts.join(" · ");
    this.saveButton.disabled = !f.editable || !this.hasDraft();
    this.deleteButton.disabled = !f.editable || !f.exists;
  }

  private say(text: string, level: "ok" | "error" | "info" = "info"): void {
    this.outcome.replaceChildren(text ? h("p", { class: `notice ${level}` }, text) : "");
  }

  private async validate(): Promise<Issue[] | undefined> {
    const f = this.file;
    if (!f) return undefined;
    try {
      const d = await manage.validateSetting(f.path, this.editor.value);
      this.showIssues(d.issues);
      if (d.ok && d.issues.length === 0) this.say("No issues: the file would load as it stands.", "ok");
      else if (d.ok) this.say("The file would load; see the notes below.", "info");
      else this.say(`The file would not load: ${d.issues.length === 1 ? "1 issue" : `${d.issues.length} issues`}.`, "error");
      return d.issues;
    } catch (err) {
      this.say(messageOf(err), "error");
      return undefined;
    }
  }

  private showIssues(issues: Issue[]): void {
    const path = this.file?.path ?? "";
    this.editor.mark(issueLines(issues, path));
    this.issues.replaceChildren(
      ...issues.map((i) => {
        const where = i.line > 0 ? `Line ${i.line}` : "File";
        const other = i.path && i.path !== path ? ` (${i.path})` : "";
        const go = button(`${where}${other}`, () => this.editor.goToLine(i.line), { class: "small", disabled: i.line <= 0 || other !== "", "aria-label": `Go to line ${i.line}` });
        return h("li", { class: `issue ${i.severity}` }, go, h("span", { class: "severity" }, i.severity), h("span", {}, i.message));
      }),
    );
  }

  private async save(): Promise<void> {
    const f = this.file;
    if (!f) return;
    const content = this.editor.value;
    this.saveButton.disabled = true;
    try {
      const r = await manage.saveSetting(f.path, content, f.revision);
      this.saved(r, content);
    } catch (err) {
      const failure = saveFailure(err);
      if (failure.kind === "conflict") await this.showConflict(failure.message, content);
      else {
        this.say(failure.message, "error");
        if (failure.kind === "refused") await this.validateQuietly();
      }
    }
    this.drawState();
  }

  private saved(r: SettingsWriteResult, content: string): void {
    const f = this.file!;
    Object.assign(f, { revision: r.revision, exists: true, saved: content });
    this.conflict.hidden = true;
    this.showIssues([]);
    this.say(appliedText(r), r.applied ? "ok" : "info");
    void reload(this, this.ctx);
  }

  // Shows the issues behind a refusal at their lines, keeping the refusal's own text on top.
  private async validateQuietly(): Promise<void> {
    const shown = [...this.outcome.childNodes];
    await this.validate();
    this.outcome.replaceChildren(...shown);
  }

  private async showConflict(message: string, draft: string): Promise<void> {
    const f = this.file!;
    let disk = { content: "", revision: "", exists: false };
    try {
      const item = await manage.readSetting(f.path);
      disk = { content: item.content, revision: item.revision ?? "", exists: item.exists };
    } catch (err) {
      this.ctx.error(err);
    }
    const side = (label: string, text: string) => {
      const area = h("textarea", { class: "code", readonly: true, "aria-label": label, wrap: "off", spellcheck: "false" });
      area.value = text;
      return h("div", { class: "side" }, h("h3", {}, label), area);
    };
    const reload = button("Reload from disk", () => {
      this.show(f.path, disk.content, disk.revision, disk.exists);
      this.say("Reloaded: your draft was replaced by the copy on disk.", "info");
    }, { class: "primary" });
    this.conflict.replaceChildren(
      h("p", { class: "notice error" }, `${message}. The file changed since you opened it; your draft is not saved.`),
      h("div", { class: "sides" }, side("Your draft", draft), side(disk.exists ? `On disk now (revision ${disk.revision})` : "On disk now (deleted)", disk.content)),
      h("div", { class: "screen-actions" }, reload, button("Keep editing", () => (this.conflict.hidden = true))),
    );
    this.conflict.hidden = false;
    this.say("");
    reload.focus();
  }

  private async remove(): Promise<void> {
    const f = this.file;
    if (!f || !(await confirmDialog("Delete file", `Delete ${f.path} from the configuration tree?`, "Delete", true))) return;
    try {
      const r = await manage.deleteSetting(f.path);
      Object.assign(f, { revision: "", exists: false, saved: "" });
      this.editor.show("", `Content of ${f.path}`, !f.editable);
      this.say(`Deleted. ${appliedText(r)}`, r.applied ? "ok" : "info");
      await reload(this, this.ctx);
    } catch (err) {
      this.say(messageOf(err), "error");
    }
    this.drawState();
  }
}

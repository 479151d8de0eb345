// The configuration tree by section: the files each holds, the templates of files it does not hold
// yet, and a way to start a new file.
import type { TreeSection } from "../manage/settings";
import { h } from "../ui/dom";
import { button } from "./page";

export interface TreeHooks {
  open(path: string): void;
  // A file the tree does not hold yet, starting from text.
  create(path: string, text: string): void;
  newFile(section: TreeSection): void;
}

export function settingsTreeView(sections: TreeSection[], current: string, templates: Record<string, string>, hooks: TreeHooks): HTMLElement {
  return h("nav", { class: "settings-tree", "aria-label": "Configuration files" }, ...sections.map((s) => sectionView(s, current, templates, hooks)));
}

function sectionView(s: TreeSection, current: string, templates: Record<string, string>, hooks: TreeHooks): HTMLElement {
  const flags = [s.hot ? "hot-reloaded" : "applies on restart", s.editable ? "" : "read only here"].filter(Boolean).join(", ");
  const files = s.files.map((f) =>
    h("li", {}, button(f.name, () => hooks.open(f.path), { class: "tree-file", "aria-current": f.path === current ? "true" : undefined, title: f.path })),
  );
  const offered = s.templates.map((t) =>
    h("li", {}, button(`${t.name} (template)`, () => hooks.create(t.path, templates[t.path] ?? ""), { class: "tree-file template", title: `Start ${t.path} from its template` })),
  );
  return h(
    "section",
    { class: "tree-section", "aria-label": s.label },
    h("h2", {}, s.label, h("span", { class: "sub" }, flags)),
    s.note ? h("p", { class: "muted small" }, s.note) : null,
    h("ul", {}, ...(files.length ? files : [h("li", { class: "muted small" }, "No files.")]), ...offered),
    s.editable ? button("New file…", () => hooks.newFile(s), { class: "small", "aria-label": `New file in ${s.label}` }) : null,
  );
}

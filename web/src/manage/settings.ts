// What the settings editor computes from the server's answers: the tree of sections with their
// files and templates, the path of a new file, where an issue sits, and what a save's outcome says.
import { ApiError, messageOf } from "../api/http";
import type { Issue, SettingsEntry, SettingsManifest, SettingsWriteResult } from "../api/manage-types";

const LABELS: Record<string, string> = {
  llm: "Providers",
  agents: "Agents",
  server: "Server",
  tools: "Tools",
  mcps: "MCP servers",
  skills: "Skills",
};

// The file each section holds: skills are folders with one SKILL.md, the rest plain files.
const FILE_FORM: Record<string, { ext: string; nested?: string }> = {
  llm: { ext: ".yaml" },
  agents: { ext: ".md" },
  server: { ext: ".yaml" },
  tools: { ext: ".yaml" },
  mcps: { ext: ".yaml" },
  skills: { ext: "", nested: "SKILL.md" },
};

export interface TreeFile {
  path: string;
  name: string;
}

export interface TreeSection {
  id: string;
  label: string;
  editable: boolean;
  hot: boolean;
  note?: string;
  files: (TreeFile & { revision?: string })[];
  // Templates of files the tree does not hold yet.
  templates: TreeFile[];
  // The text a new file of this section starts from.
  skeleton: string;
}

function nameIn(section: string, path: string): string {
  const rest = path.slice(section.length + 1);
  const nested = FILE_FORM[section]?.nested;
  return nested && rest.endsWith(`/${nested}`) ? rest.slice(0, -nested.length - 1) : rest;
}

export function settingsTree(m: SettingsManifest): TreeSection[] {
  return m.categories.map((c) => {
    const inSection = (p: string) => p.startsWith(`${c.id}/`);
    const files = m.items.filter((i: SettingsEntry) => i.exists && inSection(i.path));
    const held = new Set(files.map((f) => f.path));
    const templates = Object.keys(m.templates)
      .filter((p) => inSection(p) && !held.has(p))
      .sort()
      .map((p) => ({ path: p, name: nameIn(c.id, p) }));
    return {
      id: c.id,
      label: LABELS[c.id] ?? c.id,
      editable: c.editable,
      hot: c.hot,
      note: c.note,
      files: files.map((f) => ({ path: f.path, name: nameIn(c.id, f.path), revision: f.revision })),
      templates,
      skeleton: m.templates[c.id] ?? "",
    };
  });
}

// The path of a new file named by the user in a section, or why the name cannot be one. The
// server's path gate has the last word; this only catches what would land elsewhere.
export function newFilePath(section: string, typed: string): { path: string } | { error: string } {
  const form = FILE_FORM[section];
  if (!form) return { error: `Files cannot be added to ${section}.` };
  let name = typed.trim();
  if (form.ext && name.endsWith(form.ext)) name = name.slice(0, -form.ext.length);
  if (name === "") return { error: "Give the file a name." };
  if (name.includes("/") || name.includes("\\") || name.startsWith(".")) return { error: "The name may not hold a slash or start with a dot." };
  return { path: form.nested ? `${section}/${name}/${form.nested}` : `${section}/${name}${form.ext}` };
}

// Issues grouped by the line they point at; line 0 (the file as a whole) stays in the list only.
export function issueLines(issues: Issue[], path: string): Map<number, Issue[]> {
  const out = new Map<number, Issue[]>();
  for (const i of issues) {
    if (i.line <= 0 || (i.path && i.path !== path)) continue;
    out.set(i.line, [...(out.get(i.line) ?? []), i]);
  }
  return out;
}

// The text offset where a 1-based line starts, clamped to the text.
export function lineOffset(text: string, line: number): number {
  let at = 0;
  for (let n = 1; n < line; n++) {
    const next = text.indexOf("\n", at);
    if (next < 0) return text.length;
    at = next + 1;
  }
  return at;
}

// Refusals of the configuration service: the file would not be taken as it stands.
const REFUSALS = new Set(["config_path_invalid", "config_key_field_retired", "config_would_break_merge", "invalid_body"]);

export interface SaveFailure {
  kind: "conflict" | "refused" | "failed";
  message: string;
}

// A stale revision is a conflict the user resolves; a refusal names what the server would not take.
export function saveFailure(err: unknown): SaveFailure {
  const message = messageOf(err);
  if (err instanceof ApiError && err.code === "config_write_conflict") return { kind: "conflict", message };
  if (err instanceof ApiError && REFUSALS.has(err.code)) return { kind: "refused", message };
  return { kind: "failed", message };
}

export function appliedText(r: SettingsWriteResult): string {
  if (r.applied) return "Applied: the server picks the change up before the next turn.";
  return `Saved, not applied yet: ${r.note ?? "restart tessarune to apply"}.`;
}

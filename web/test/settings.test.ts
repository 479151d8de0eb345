import { describe, expect, it } from "vitest";
import { ApiError } from "../src/api/http";
import type { SettingsManifest } from "../src/api/manage-types";
import { appliedText, issueLines, lineOffset, newFilePath, saveFailure, settingsTree } from "../src/manage/settings";

const manifest: SettingsManifest = {
  categories: [
    { id: "agents", editable: true, hot: true },
    { id: "server", editable: false, hot: false, note: "not hot-reloaded; changes apply on restart" },
    { id: "skills", editable: true, hot: true },
  ],
  items: [
    { path: "agents/main.md", exists: true, hot: true, revision: "aaaa1111" },
    { path: "agents/task.md", exists: true, hot: true, revision: "bbbb2222" },
    { path: "server/config.yaml", exists: true, hot: false, revision: "cccc3333" },
    { path: "skills/notes/SKILL.md", exists: true, hot: true, revision: "dddd4444" },
  ],
  templates: {
    agents: "---\nmodel: \n---\n",
    "agents/task.md": "task template",
    "agents/coder.md": "coder template",
    "skills/review/SKILL.md": "review skill",
    "skills/notes/SKILL.md": "notes skill",
  },
  modelRefs: ["fake/m"],
  reasoningLevels: {},
  configVersion: "v1",
};

describe("the settings tree", () => {
  const tree = settingsTree(manifest);

  it("lists every section in the manifest's order with its files and flags", () => {
    expect(tree.map((s) => [s.id, s.label, s.editable, s.hot])).toEqual([
      ["agents", "Agents", true, true],
      ["server", "Server", false, false],
      ["skills", "Skills", true, true],
    ]);
    expect(tree[0].files).toEqual([
      { path: "agents/main.md", name: "main.md", revision: "aaaa1111" },
      { path: "agents/task.md", name: "task.md", revision: "bbbb2222" },
    ]);
    expect(tree[1].note).toBe("not hot-reloaded; changes apply on restart");
  });

  it("offers templates only of files the tree does not hold, and names a skill by its folder", () => {
    expect(tree[0].templates).toEqual([{ path: "agents/coder.md", name: "coder.md" }]);
    expect(tree[2].files.map((f) => f.name)).toEqual(["notes"]);
    expect(tree[2].templates).toEqual([{ path: "skills/review/SKILL.md", name: "review" }]);
  });

  it("keeps the section's skeleton apart from the file templates", () => {
    expect(tree[0].skeleton).toBe("---\nmodel: \n---\n");
    expect(tree[1].skeleton).toBe("");
  });
});

describe("a new file's path", () => {
  it.each([
    ["agents", "helper", "agents/helper.md"],
    ["agents", " helper.md ", "agents/helper.md"],
    ["llm", "local", "llm/local.yaml"],
    ["mcps", "files.yaml", "mcps/files.yaml"],
    ["skills", "review", "skills/review/SKILL.md"],
  ])("in %s, %j is %s", (section, typed, path) => {
    expect(newFilePath(section, typed)).toEqual({ path });
  });

  it.each([
    ["agents", "  "],
    ["agents", "../etc/passwd"],
    ["agents", "sub/dir"],
    ["llm", ".hidden"],
    ["agents", "a\\b"],
    ["nowhere", "x"],
  ])("in %s, %j is refused", (section, typed) => {
    expect(newFilePath(section, typed)).toHaveProperty("error");
  });
});

describe("issues at their lines", () => {
  it("groups the issues of this file by line and leaves whole-file and other files' issues out", () => {
    const lines = issueLines(
      [
        { path: "agents/main.md", line: 4, severity: "error", message: "a" },
        { path: "agents/main.md", line: 4, severity: "warning", message: "b" },
        { line: 2, severity: "error", message: "no path" },
        { path: "agents/main.md", line: 0, severity: "error", message: "whole file" },
        { path: "agents/other.md", line: 3, severity: "error", message: "elsewhere" },
      ],
      "agents/main.md",
    );
    expect([...lines.keys()].sort()).toEqual([2, 4]);
    expect(lines.get(4)!.map((i) => i.message)).toEqual(["a", "b"]);
  });

  it.each([
    [1, 0],
    [2, 4],
    [3, 5],
    [4, 9],
    [9, 12],
  ])("line %i starts at offset %i (past the end: the end)", (line, offset) => {
    expect(lineOffset("one\n\ntwo\nend", line)).toBe(offset);
  });
});

describe("a save's outcome", () => {
  it.each([
    [new ApiError(409, "config_write_conflict", "agents/main.md: the file changed on disk"), "conflict"],
    [new ApiError(400, "config_key_field_retired", "`api_key` is no longer read"), "refused"],
    [new ApiError(422, "config_would_break_merge", "agents/main.md: line 4: bad"), "refused"],
    [new ApiError(400, "config_path_invalid", "server/config.yaml: not editable"), "refused"],
    [new ApiError(500, "internal", "internal error"), "failed"],
    [new ApiError(0, "offline", "The server cannot be reached."), "failed"],
    [new TypeError("boom"), "failed"],
  ])("%s is a %s", (err, kind) => {
    expect(saveFailure(err)).toEqual({ kind, message: err.message });
  });

  it("says whether a save applied, and the server's note when it did not", () => {
    expect(appliedText({ path: "p", revision: "r", configVersion: "v", applied: true })).toMatch(/^Applied/);
    const later = appliedText({ path: "p", revision: "r", configVersion: "v", applied: false, requiresRestart: true, note: "hot reload is disabled; restart tessarune to apply" });
    expect(later).toBe("Saved, not applied yet: hot reload is disabled; restart tessarune to apply.");
  });
});

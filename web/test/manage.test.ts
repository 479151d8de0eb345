import { describe, expect, it } from "vitest";
import { ApiError } from "../src/api/http";
import type { SecretGroup, SecretItem, ToolVerdict } from "../src/api/manage-types";
import type { ProjectView } from "../src/api/types";
import { secretAnchor, startNotices } from "../src/manage/notices";
import { chooserUnavailable, reorderPatches } from "../src/manage/projects";
import { secretStatus } from "../src/manage/secrets";
import { offeredTools, splitTools, toolStatus } from "../src/manage/tools";

const project = (id: string, order: number): ProjectView => ({ id, name: id, root: `/p/${id}`, order, sessionCount: 0 });

describe("projects", () => {
  it.each([
    [new ApiError(403, "directory_picker_remote", "only a local client"), true],
    [new ApiError(503, "directory_picker_unavailable", "no folder chooser"), true],
    [new ApiError(500, "directory_picker_failed", "the folder chooser failed: x"), false],
    [new ApiError(0, "offline", "gone"), false],
    [new Error("other"), false],
  ])("a chooser answer of %s leads to the typed path: %s", (err, typed) => {
    expect(chooserUnavailable(err)).toBe(typed);
  });

  it("moves a project by renumbering only the ones whose place changes", () => {
    const list = [project("a", 0), project("b", 1), project("c", 2)];
    expect(reorderPatches(list, 2, 1)).toEqual([
      { id: "c", order: 1 },
      { id: "b", order: 2 },
    ]);
    expect(reorderPatches(list, 0, 2)).toEqual([
      { id: "b", order: 0 },
      { id: "c", order: 1 },
      { id: "a", order: 2 },
    ]);
  });

  it("makes equal or sparse orders distinct when it moves", () => {
    const list = [project("a", 5), project("b", 5), project("c", 9)];
    expect(reorderPatches(list, 1, 0)).toEqual([
      { id: "b", order: 0 },
      { id: "a", order: 1 },
      { id: "c", order: 2 },
    ]);
  });

  it.each([
    [0, -1],
    [2, 3],
    [1, 1],
  ])("a move from %i to %i changes nothing", (from, to) => {
    expect(reorderPatches([project("a", 0), project("b", 1), project("c", 2)], from, to)).toEqual([]);
  });
});

describe("a secret's status", () => {
  const item = (over: Partial<SecretItem>): SecretItem => ({ name: "fake", stored: false, source: "", effective: "none", shadowed: false, envVar: "LLM_FAKE_API_KEY", ...over });

  it.each<[Partial<SecretItem>, string, string]>([
    [{}, "Not set", "none"],
    [{ stored: true, source: "keyring:llm:fake", effective: "keyring:llm:fake" }, "Stored in the keyring", "ok"],
    [{ effective: "env:LLM_FAKE_API_KEY" }, "Set by LLM_FAKE_API_KEY", "ok"],
    [{ effective: "file:/run/keys/fake" }, "Read from a file", "ok"],
    [{ stored: true, source: "keyring:llm:fake", effective: "env:LLM_FAKE_API_KEY", shadowed: true }, "Stored, but not in effect", "warn"],
  ])("%j reads %s", (over, label, level) => {
    const s = secretStatus(item(over));
    expect([s.label, s.level]).toEqual([label, level]);
  });

  it("names the variable that shadows a stored key, and the file a key is read from", () => {
    expect(secretStatus(item({ stored: true, effective: "env:LLM_FAKE_API_KEY", shadowed: true })).detail).toContain("LLM_FAKE_API_KEY is set");
    expect(secretStatus(item({ effective: "file:/run/keys/fake" })).detail).toContain("/run/keys/fake");
  });
});

describe("tool verdicts", () => {
  const v = (over: Partial<ToolVerdict>): ToolVerdict => ({ name: "t", tier: "ask", present: false, observedKnown: false, ...over });

  it.each<[Partial<ToolVerdict>, string, boolean]>([
    [{ reason: "tools" }, "Blocked: the agent's tools: list does not name it", true],
    [{ reason: "mcps" }, "Blocked: the agent does not mount its MCP server", true],
    [{ reason: "name too long" }, "Blocked: name too long", true],
    [{}, "Available (the agent has not run yet)", false],
    [{ observedKnown: true, present: true }, "Available", false],
    [{ observedKnown: true, present: false }, "Missing: the agent did not expose it at its last run", true],
  ])("%j: %s", (over, text, blocked) => {
    expect(toolStatus(v(over))).toEqual({ text, blocked });
  });

  it("puts the declared tools first in their order, a missing verdict left absent", () => {
    const split = splitTools(["ls", "execute", "ghost"], [v({ name: "execute" }), v({ name: "config_get", reason: "tools" }), v({ name: "ls" })]);
    expect(split.declared.map((d) => [d.name, d.verdict?.name])).toEqual([
      ["ls", "ls"],
      ["execute", "execute"],
      ["ghost", undefined],
    ]);
    expect(split.others.map((o) => o.name)).toEqual(["config_get"]);
  });
});

describe("the start screen's notices", () => {
  const item = (name: string, effective: string): SecretItem => ({ name, stored: effective.startsWith("keyring:"), source: "", effective, shadowed: false, envVar: "" });
  const groups = (llm: SecretItem[], mcp: SecretItem[] = []): SecretGroup[] => [
    { id: "llm", label: "Providers", items: llm },
    { id: "mcp", label: "MCP servers", items: mcp },
  ];
  const keyLine = (p: string) => `llm/${p}.yaml: no key for this provider: LLM_${p.toUpperCase()}_API_KEY is not set and the keyring holds no llm:${p}; calls to this endpoint will fail with 401 Unauthorized`;
  const tokenLine = "mcps/gh.yaml: headers Authorization refers to a secret that is not there: MCP_GH_TOKEN is not set and the keyring holds no mcp:gh; the entry is left out";
  const other = "tools/config.yaml: the file is absent";

  it("puts a missing key first, each secret with its Secrets row", () => {
    const got = startNotices([other, tokenLine, keyLine("fake")], groups([item("fake", "none")], [item("gh", "none")]));
    expect(got.map((n) => n.secret ?? n.text)).toEqual([{ group: "llm", name: "fake" }, { group: "mcp", name: "gh" }, other]);
    expect(got[0].text).toContain("401 Unauthorized");
    expect(got[0].detail).toBe(keyLine("fake"));
    expect(secretAnchor("llm", "fake")).toBe("llm-fake");
  });

  it("drops a notice whose secret is in force now and tells of a key gone since the load", () => {
    const got = startNotices([keyLine("fake"), tokenLine], groups([item("fake", "keyring:llm:fake"), item("other", "none")], [item("gh", "env:MCP_GH_TOKEN")]));
    expect(got.map((n) => n.secret)).toEqual([{ group: "llm", name: "other" }]);
  });

  it("keeps every notice when the secrets cannot be read", () => {
    expect(startNotices([keyLine("fake"), other], undefined).map((n) => n.secret?.name ?? n.text)).toEqual(["fake", other]);
    expect(startNotices([], groups([item("fake", "env:LLM_FAKE_API_KEY")]))).toEqual([]);
  });
});

describe("the tools an agent offered its model", () => {
  const verdict = (name: string, reason = ""): ToolVerdict => ({ name, tier: "allow", reason, present: true, observedKnown: true });

  it("are those it loaded that no layer keeps away", () => {
    const effectiveTools = [verdict("ls"), verdict("execute"), verdict("write_file", "tools"), verdict("request_get", "tools")];
    expect(offeredTools({ runtimeToolsKnown: true, runtimeTools: ["execute", "ls", "request_get", "write_file"], effectiveTools })).toEqual(["execute", "ls"]);
    expect(offeredTools({ runtimeToolsKnown: false, runtimeTools: [], effectiveTools })).toBeUndefined();
    expect(offeredTools({ runtimeToolsKnown: true, runtimeTools: undefined, effectiveTools: undefined })).toEqual([]);
  });
});

// The verdict on each tool an agent could have, in words: whether it reaches the agent and, when it
// does not, why.
import type { AgentDetail, ToolVerdict } from "../api/manage-types";

export interface ToolStatus {
  text: string;
  blocked: boolean;
}

// The builder names the layer that keeps a tool away; other reasons are its own words.
export function reasonText(reason: string): string {
  if (reason === "tools") return "the agent's tools: list does not name it";
  if (reason === "mcps") return "the agent does not mount its MCP server";
  return reason;
}

export function toolStatus(t: ToolVerdict): ToolStatus {
  if (t.reason) return { text: `Blocked: ${reasonText(t.reason)}`, blocked: true };
  if (!t.observedKnown) return { text: "Available (the agent has not run yet)", blocked: false };
  return t.present ? { text: "Available", blocked: false } : { text: "Missing: the agent did not expose it at its last run", blocked: true };
}

// The agent's own declared tools first, in its order (a verdict the server did not give stays
// absent), then every other tool the server knows.
export function splitTools(declared: string[], verdicts: ToolVerdict[]): { declared: { name: string; verdict?: ToolVerdict }[]; others: ToolVerdict[] } {
  const byName = new Map(verdicts.map((v) => [v.name, v]));
  const names = new Set(declared);
  return { declared: declared.map((name) => ({ name, verdict: byName.get(name) })), others: verdicts.filter((v) => !names.has(v.name)) };
}

// The tools the model was offered at the agent's last run: those it loaded then that no layer keeps
// away from it. Undefined before its first run.
export function offeredTools(d: Pick<AgentDetail, "runtimeToolsKnown" | "runtimeTools" | "effectiveTools">): string[] | undefined {
  if (!d.runtimeToolsKnown) return undefined;
  const verdicts = new Map((d.effectiveTools ?? []).map((v) => [v.name, v]));
  return (d.runtimeTools ?? []).filter((name) => {
    const v = verdicts.get(name);
    return v !== undefined && !v.reason;
  });
}

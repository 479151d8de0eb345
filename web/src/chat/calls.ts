// What a tool call did, in words, and the line that says what it runs: the command of execute,
// a short key: value list for any other tool.
import type { ToolCall } from "./entries";

export type CallState = "done" | "failed" | "denied" | "waiting" | "running" | "preparing" | "open";

export interface CallLabel {
  state: CallState;
  label: string;
}

// The result the approval gate gives a call the user denied: `tool "<name>" was rejected`, with
// ": <reason>" when the user gave one.
export function deniedReason(name: string, result: string): string | undefined {
  const quoted = JSON.stringify(name);
  if (result === `tool ${quoted} was rejected`) return "";
  const prefix = `tool ${quoted} was rejected: `;
  return result.startsWith(prefix) ? result.slice(prefix.length) : undefined;
}

// running: the call's run is live; waiting: an approval holds it up.
export function callLabel(c: ToolCall, running: boolean, waiting: boolean): CallLabel {
  if (c.error !== undefined) return { state: "failed", label: "failed" };
  if (c.result !== undefined) {
    const reason = deniedReason(c.name, c.result);
    if (reason === undefined) return { state: "done", label: "done" };
    return { state: "denied", label: reason ? `denied: ${reason}` : "denied" };
  }
  if (running) return c.argsDone ? { state: "running", label: "running" } : { state: "preparing", label: "preparing" };
  if (waiting) return { state: "waiting", label: "waiting for approval" };
  return { state: "open", label: "no result" };
}

const VALUE_CHARS = 160;

function short(text: string): string {
  return text.length > VALUE_CHARS ? `${text.slice(0, VALUE_CHARS - 1)}…` : text;
}

export interface CallSummary {
  // The shell command of execute.
  command?: string;
  // Every other tool: its arguments, one short line each.
  pairs: [string, string][];
}

// The arguments as sent (a JSON text, an object or nothing) read for people; arguments that are no
// JSON object have no summary.
export function callSummary(tool: string, args: unknown): CallSummary {
  let v = args;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return { pairs: [] };
    }
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return { pairs: [] };
  const o = v as Record<string, unknown>;
  if (tool === "execute" && typeof o.command === "string") return { command: o.command, pairs: [] };
  return { pairs: Object.entries(o).map(([k, x]) => [k, short(typeof x === "string" ? x : JSON.stringify(x))]) };
}

// The same as one line, for a call's row.
export function summaryLine(s: CallSummary): string {
  if (s.command !== undefined) return `$ ${s.command.split("\n")[0]}`;
  return s.pairs.map(([k, v]) => `${k}: ${v.split("\n")[0]}`).join(", ");
}

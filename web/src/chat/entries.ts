// What the conversation shows, one entry per message, built from the stored history or from the
// events of a live run. Tool calls belong to the assistant message that made them; a tool's result
// is filed under its call by the call's id, so history and live events meet in the same place.
import type { Attachment, MessageView } from "../api/types";

export interface ToolCall {
  id: string;
  name: string;
  args: string;
  argsDone: boolean;
  result?: string;
  // Set when the call failed: the failure's text ("" when the tool said no more).
  error?: string;
  subagent?: string;
}

export interface UserEntry {
  kind: "user";
  id: string;
  text: string;
  attachments: Attachment[];
  // Position in the stored history (history entries only).
  pos?: number;
  // A message this page sent and the server has not shown back yet: the number of stored
  // messages the page knew when it was sent.
  localBaseline?: number;
}

export interface AssistantEntry {
  kind: "assistant";
  id: string;
  name: string;
  text: string;
  reasoning: string;
  reasoningMs?: number;
  calls: ToolCall[];
  streaming: boolean;
  subagent?: string;
  model?: string;
}

// A tool result whose call is not in view.
export interface ToolEntry {
  kind: "tool";
  id: string;
  toolCallId: string;
  content: string;
  error?: string;
}

export interface CompactionEntry {
  kind: "compaction";
  id: string;
  summary: string;
  superseded?: number;
  savedTokens?: number;
  at: string;
}

// Something the page tells the user about the run: an error, a retry. Never stored by the server.
export interface NoticeEntry {
  kind: "notice";
  id: string;
  level: "error" | "info";
  text: string;
  code?: string;
}

export type Entry = UserEntry | AssistantEntry | ToolEntry | CompactionEntry | NoticeEntry;

export function newAssistant(id: string, name = ""): AssistantEntry {
  return { kind: "assistant", id, name, text: "", reasoning: "", calls: [], streaming: true };
}

// The entries of a stored transcript as the messages route shows it.
export function fromHistory(messages: MessageView[]): Entry[] {
  const out: Entry[] = [];
  const calls = new Map<string, ToolCall>();
  messages.forEach((m, pos) => {
    const meta = m.metadata ?? {};
    if (meta.compaction) {
      out.push({ kind: "compaction", id: m.id, summary: m.content, ...meta.compaction });
      return;
    }
    switch (m.role) {
      case "user":
        out.push({ kind: "user", id: m.id, text: m.content, attachments: meta.attachments ?? [], pos });
        return;
      case "tool": {
        const call = m.toolCallId !== undefined ? calls.get(m.toolCallId) : undefined;
        if (call) {
          call.result = m.content;
          if (meta.toolError !== undefined) call.error = meta.toolError;
        } else {
          out.push({ kind: "tool", id: m.id, toolCallId: m.toolCallId ?? "", content: m.content, error: meta.toolError });
        }
        return;
      }
      default: {
        const entry: AssistantEntry = {
          ...newAssistant(m.id, m.name ?? ""),
          text: m.content,
          reasoning: meta.reasoning ?? "",
          reasoningMs: meta.reasoningMs,
          streaming: false,
          model: meta.model,
        };
        for (const tc of m.toolCalls ?? []) {
          const call: ToolCall = { id: tc.id, name: tc.function.name, args: tc.function.arguments, argsDone: true };
          entry.calls.push(call);
          calls.set(tc.id, call);
        }
        out.push(entry);
      }
    }
  });
  return out;
}

// The view after the stored history was (re)read, given what live events had built. The history
// is the truth for every message it holds; while a run is still live, the messages it has not
// archived yet come after it, and a message this page sent stays until the history holds a newer
// user message. Once no run is live the history holds everything, so only notices are kept.
export function reconcile(history: Entry[], live: Entry[], runLive: boolean): Entry[] {
  const known = new Set(history.map((e) => e.id));
  const stored = history.filter((e): e is UserEntry => e.kind === "user");
  const out = [...history];
  for (const e of live) {
    if (known.has(e.id)) continue;
    if (e.kind === "notice") {
      out.push(e);
      continue;
    }
    if (!runLive) continue;
    if (e.kind === "user" && e.localBaseline !== undefined) {
      const baseline = e.localBaseline;
      if (stored.some((u) => (u.pos ?? -1) >= baseline)) continue;
    }
    out.push(e);
  }
  return out;
}

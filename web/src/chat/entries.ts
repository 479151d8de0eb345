// What the conversation shows, one entry per message, built from the stored history or from the
// events of a live run. Tool calls belong to the assistant message that made them; a tool's result
// is filed under its call by the call's id, so history and live events meet in the same place.
import type { Attachment, MessageView, RunView } from "../api/types";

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
  at?: string;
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
  at?: string;
}

// A tool result whose call is not in view.
export interface ToolEntry {
  kind: "tool";
  id: string;
  toolCallId: string;
  content: string;
  error?: string;
  at?: string;
}

export interface CompactionEntry {
  kind: "compaction";
  id: string;
  summary: string;
  superseded?: number;
  savedTokens?: number;
  at: string;
}

// Something the page tells the user that belongs to no turn, such as a run that could not start.
export interface NoticeEntry {
  kind: "notice";
  id: string;
  level: "error" | "info";
  text: string;
  code?: string;
}

// What the user sent in a turn, to send it again.
export interface Resend {
  text: string;
  attachments: Attachment[];
}

// A turn that did not complete: failed, stopped, replaced or cut off. It stays with its turn, from
// the run's event while it is live and from its run row afterwards.
export interface OutcomeEntry {
  kind: "outcome";
  id: string;
  code: string;
  message: string;
  // The message of a failed turn that can be sent again.
  resend?: Resend;
  at?: string;
}

// A model call that failed and is tried again: one line per run, the latest attempt.
export interface RetryEntry {
  kind: "retry";
  id: string;
  attempt: number;
  message: string;
  // When the next attempt goes out, in milliseconds since the epoch.
  until: number;
}

export type Entry = UserEntry | AssistantEntry | ToolEntry | CompactionEntry | NoticeEntry | OutcomeEntry | RetryEntry;

export const outcomeId = (runId: string) => `run-${runId}`;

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
        out.push({ kind: "user", id: m.id, text: m.content, attachments: meta.attachments ?? [], pos, at: meta.createdAt });
        return;
      case "tool": {
        const call = m.toolCallId !== undefined ? calls.get(m.toolCallId) : undefined;
        if (call) {
          call.result = m.content;
          if (meta.toolError !== undefined) call.error = meta.toolError;
        } else {
          out.push({ kind: "tool", id: m.id, toolCallId: m.toolCallId ?? "", content: m.content, error: meta.toolError, at: meta.createdAt });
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
          at: meta.createdAt,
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

// RFC 3339 times in UTC as comparable texts: the fraction, if any, padded to nine digits.
export function timeKey(t: string): string {
  const m = /^(.*?)(?:\.(\d+))?Z$/.exec(t);
  return m ? `${m[1]}.${(m[2] ?? "").padEnd(9, "0")}Z` : t;
}

// The outcome a run row tells of, when the run did not complete.
function rowOutcome(r: RunView): { code: string; message: string } | undefined {
  if (r.state === "failed" || r.state === "aborted") return { code: r.error?.code || r.state, message: r.error?.message ?? "" };
  if (r.state === "interrupted") return { code: "interrupted", message: r.error?.message ?? "" };
  return undefined;
}

// The stored entries with the outcome of every run that did not complete after the last entry it
// ended after, and, for a failed query, the user message to send again.
export function withOutcomes(history: Entry[], runs: RunView[]): Entry[] {
  const ended = runs
    .map((r) => ({ r, o: rowOutcome(r) }))
    .filter((x): x is { r: RunView; o: { code: string; message: string } } => x.o !== undefined && !!x.r.endedAt)
    .map(({ r, o }) => ({ r, o, key: timeKey(r.endedAt!) }))
    .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  const out: Entry[] = [];
  let lastUser: UserEntry | undefined;
  let next = 0;
  const flush = (before: string | undefined) => {
    while (next < ended.length && (before === undefined || ended[next].key < before)) {
      const { r, o } = ended[next++];
      const resend = r.state === "failed" && r.kind === "query" && lastUser ? { text: lastUser.text, attachments: lastUser.attachments } : undefined;
      out.push({ kind: "outcome", id: outcomeId(r.runId), code: o.code, message: o.message, resend, at: r.endedAt });
    }
  };
  for (const e of history) {
    const at = "at" in e && e.at ? timeKey(e.at) : undefined;
    if (at !== undefined) flush(at);
    out.push(e);
    if (e.kind === "user") lastUser = e;
  }
  flush(undefined);
  return out;
}

// The view after the stored history was (re)read, given what live events had built. The history
// is the truth for every message it holds; while a run is still live, the messages it has not
// archived yet come after it, and a message this page sent stays until the history holds a newer
// user message. Once no run is live the history holds everything, so only notices and outcomes
// whose run rows were not read yet are kept.
export function reconcile(history: Entry[], live: Entry[], runLive: boolean): Entry[] {
  const known = new Set(history.map((e) => e.id));
  const stored = history.filter((e): e is UserEntry => e.kind === "user");
  const out = [...history];
  for (const e of live) {
    if (known.has(e.id)) continue;
    // An outcome whose run row is not read yet stays; a retry line lives as long as its run.
    if (e.kind === "notice" || e.kind === "outcome") {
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

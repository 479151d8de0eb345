// The state of one session's conversation: its entries, the run in progress, the approvals it waits
// for and how full each agent's context is. Live events and reloaded history both land here.
import type { Attachment, ContextUsageView, MessagesView, PendingView, RunView } from "../api/types";
import type { AgUiEvent } from "./events";
import {
  type AssistantEntry,
  type Entry,
  fromHistory,
  newAssistant,
  outcomeId,
  reconcile,
  type RetryEntry,
  type ToolCall,
  type UserEntry,
  withOutcomes,
} from "./entries";
import { resendable, retryWaitMs } from "./outcomes";

export type RunOutcome = "success" | "interrupt" | "error";
// What a run the page follows was started for: a message, approval answers, or following one
// that was already live.
export type RunKind = "query" | "resume" | "attach";

let localIds = 0;
const localId = (what: string) => `local-${what}-${++localIds}`;

// Whether a call's argument text holds the same JSON as an approval's arguments.
function sameArgs(text: string, args: unknown): boolean {
  try {
    return JSON.stringify(JSON.parse(text || "null")) === JSON.stringify(args ?? null);
  } catch {
    return false;
  }
}

export class Conversation {
  entries: Entry[] = [];
  pending: PendingView[] = [];
  context: Record<string, ContextUsageView> = {};
  runId: string | undefined;
  running = false;
  lastOutcome: RunOutcome | undefined;
  private runKind: RunKind = "attach";
  private historyLength = 0;
  private listeners = new Set<() => void>();

  onChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    for (const fn of this.listeners) fn();
  }

  // Takes a fresh read of the stored history and of the session's run rows, whose failed, stopped
  // and cut-off runs stay with their turns.
  setHistory(view: MessagesView, runs: RunView[] = []): void {
    this.entries = reconcile(withOutcomes(fromHistory(view.messages), runs), this.entries, this.running);
    this.historyLength = view.messages.length;
    this.pending = view.pendingApprovals ?? [];
    if (view.usage?.context) this.context = { ...view.usage.context };
    this.changed();
  }

  // The message the user just sent, shown until the server's copy arrives.
  addLocalUser(text: string, attachments: Attachment[]): void {
    this.entries = this.entries.filter((e) => e.kind !== "notice" && e.kind !== "retry");
    this.entries.push({ kind: "user", id: localId("user"), text, attachments, localBaseline: this.historyLength });
    this.changed();
  }

  // The server refused the message: it will not come back.
  dropLocalUser(): void {
    this.entries = this.entries.filter((e) => !(e.kind === "user" && e.localBaseline !== undefined));
    this.changed();
  }

  notice(level: "error" | "info", text: string, code?: string): void {
    this.addNotice(level, text, code);
    this.changed();
  }

  private addNotice(level: "error" | "info", text: string, code?: string): void {
    this.entries.push({ kind: "notice", id: localId("notice"), level, text, code });
  }

  setPending(pending: PendingView[]): void {
    this.pending = pending;
    this.changed();
  }

  beginRun(kind: RunKind): void {
    this.running = true;
    this.runKind = kind;
    this.lastOutcome = undefined;
    this.changed();
  }

  endRun(): void {
    this.running = false;
    this.dropRetry();
    for (const e of this.entries) if (e.kind === "assistant") e.streaming = false;
    this.changed();
  }

  apply(ev: AgUiEvent): void {
    switch (ev.type) {
      case "RUN_STARTED":
        this.runId = ev.runId;
        this.running = true;
        break;
      case "RUN_FINISHED":
        this.dropRetry();
        if (ev.outcome?.type === "interrupt") {
          this.lastOutcome = "interrupt";
          this.pending = ev.outcome.interrupts.map((i) => ({
            interruptId: i.id,
            reason: i.reason,
            message: i.message,
            toolName: i.metadata?.toolName,
            arguments: i.metadata?.arguments,
            subagentRunId: i.subagentRunId,
          }));
        } else {
          this.lastOutcome = "success";
        }
        break;
      case "RUN_ERROR":
        this.dropRetry();
        this.lastOutcome = "error";
        if (ev.runId) this.addOutcome(ev.runId, ev.code, ev.message);
        else this.addNotice("error", ev.message, ev.code);
        break;
      case "TEXT_MESSAGE_START": {
        const e = this.assistant(ev.messageId);
        if (ev.name) e.name = ev.name;
        break;
      }
      case "TEXT_MESSAGE_CONTENT": {
        this.dropRetry();
        const e = this.assistant(ev.messageId);
        e.text += ev.delta;
        if (ev.subagentRunId) e.subagent = ev.subagentRunId;
        break;
      }
      case "TEXT_MESSAGE_END":
        this.assistant(ev.messageId).streaming = false;
        break;
      case "REASONING_START":
      case "REASONING_MESSAGE_START":
      case "REASONING_MESSAGE_END":
      case "REASONING_END":
        this.assistant(ev.messageId);
        break;
      case "REASONING_MESSAGE_CONTENT":
        this.dropRetry();
        this.assistant(ev.messageId).reasoning += ev.delta;
        break;
      case "TOOL_CALL_START": {
        this.dropRetry();
        const e = this.assistant(ev.parentMessageId || `calls-${ev.toolCallId}`);
        if (!this.call(ev.toolCallId))
          e.calls.push({ id: ev.toolCallId, name: ev.toolCallName, args: "", argsDone: false, subagent: ev.subagentRunId });
        break;
      }
      case "TOOL_CALL_ARGS": {
        const c = this.call(ev.toolCallId);
        if (c) c.args += ev.delta;
        break;
      }
      case "TOOL_CALL_END": {
        const c = this.call(ev.toolCallId);
        if (c) c.argsDone = true;
        break;
      }
      case "TOOL_CALL_RESULT": {
        const c = this.call(ev.toolCallId);
        if (c) c.result = ev.content;
        else this.entries.push({ kind: "tool", id: ev.messageId, toolCallId: ev.toolCallId, content: ev.content });
        break;
      }
      case "CUSTOM":
        this.custom(ev.name, ev.value);
        break;
      default:
        return;
    }
    this.changed();
  }

  private custom(name: string, v: Record<string, unknown>): void {
    const text = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : "");
    switch (name) {
      case "tool_failed": {
        const c = this.call(text("tool_call_id"));
        if (c) c.error = text("error");
        else this.addNotice("error", `${text("tool_name") || "A tool"} failed: ${text("error")}`);
        break;
      }
      case "context_compacted":
        this.entries.push({ kind: "compaction", id: localId("compaction"), summary: "", at: text("at") });
        break;
      case "context_usage":
        this.context[text("agent")] = {
          agent: text("agent"),
          provider: text("provider"),
          model: text("model"),
          usedTokens: Number(v.used_tokens) || 0,
          contextWindow: Number(v.context_window) || 0,
          summarizeAt: Number(v.summarize_at) || 0,
        };
        break;
      case "model_retry":
        this.retried(text("message"), v.wait_ms);
        break;
      case "approval_resolved":
        this.pending = this.pending.filter((p) => p.interruptId !== text("interrupt_id"));
        break;
      case "approval_pending":
        if (!this.pending.some((p) => p.interruptId === text("interrupt_id")))
          this.pending.push({
            interruptId: text("interrupt_id"),
            reason: text("reason"),
            message: text("message"),
            toolName: text("tool_name"),
            toolCallId: text("tool_call_id"),
            arguments: v.arguments,
            requestedByAgent: text("requested_by_agent"),
          });
        break;
    }
  }

  // The outcome of the run being followed; a failed message can be sent again.
  private addOutcome(runId: string, code: string, message: string): void {
    const id = outcomeId(runId);
    const sent = this.entries.filter((e): e is UserEntry => e.kind === "user").at(-1);
    const resend = this.runKind === "query" && sent && resendable(code) ? { text: sent.text, attachments: sent.attachments } : undefined;
    this.entries = this.entries.filter((e) => e.id !== id);
    this.entries.push({ kind: "outcome", id, code, message, resend });
  }

  // One line per run: a further retry replaces the one before.
  private retried(message: string, namedWait: unknown): void {
    const id = `retry-${this.runId ?? "run"}`;
    const before = this.entries.find((e): e is RetryEntry => e.kind === "retry" && e.id === id);
    const attempt = (before?.attempt ?? 0) + 1;
    const line: RetryEntry = { kind: "retry", id, attempt, message, until: Date.now() + retryWaitMs(attempt, namedWait) };
    if (before) Object.assign(before, line);
    else this.entries.push(line);
  }

  private dropRetry(): void {
    this.entries = this.entries.filter((e) => e.kind !== "retry");
  }

  // The ids of the calls that wait for the user's answer. A pending approval names its call by id
  // when it knows it, else by tool and arguments; only a call without a result can match, each
  // approval at most one, the latest first.
  waitingCalls(): Set<string> {
    const open = this.entries.flatMap((e) => (e.kind === "assistant" ? e.calls.filter((c) => c.result === undefined && c.error === undefined) : [])).reverse();
    const out = new Set<string>();
    for (const p of this.pending) {
      const c = open.find((c) => !out.has(c.id) && (p.toolCallId ? c.id === p.toolCallId : c.name === p.toolName && sameArgs(c.args, p.arguments)));
      if (c) out.add(c.id);
    }
    return out;
  }

  private assistant(id: string): AssistantEntry {
    const found = this.entries.find((e): e is AssistantEntry => e.kind === "assistant" && e.id === id);
    if (found) return found;
    const e = newAssistant(id);
    this.entries.push(e);
    return e;
  }

  private call(id: string): ToolCall | undefined {
    for (const e of this.entries) {
      if (e.kind !== "assistant") continue;
      const c = e.calls.find((c) => c.id === id);
      if (c) return c;
    }
    return undefined;
  }
}

// The conversation's entries on the page. Each entry keeps its element and is drawn again only when
// what it shows changed, so a streaming answer redraws one message per frame. The view follows new
// text while the reader is at the bottom and stays put once they scrolled up.
import { rawFileURL } from "../api/endpoints";
import type { Attachment } from "../api/types";
import { callLabel, callSummary, summaryLine } from "../chat/calls";
import type { AssistantEntry, Entry, OutcomeEntry, Resend, RetryEntry, ToolCall } from "../chat/entries";
import { outcomeText, providerOfKeyHint, retryReason } from "../chat/outcomes";
import { clear, fileBadge, formatBytes, h } from "./dom";
import { renderMarkdown } from "./markdown";

const NEAR_BOTTOM = 48;

export interface MessagesHooks {
  // Sends a failed turn's message again.
  resend(r: Resend): void;
}

// How an entry is drawn besides its own content: whether a run is live, which calls wait for an
// approval, and whether a failed turn is the latest (only that one offers Retry).
interface DrawState {
  running: boolean;
  waiting: ReadonlySet<string>;
  latest: boolean;
}

function signature(e: Entry, st: DrawState): string {
  const { running, waiting } = st;
  switch (e.kind) {
    case "assistant":
      return [
        running && e.calls.some((c) => c.result === undefined),
        e.calls.some((c) => waiting.has(c.id)),
        e.name,
        e.text.length,
        e.reasoning.length,
        e.streaming,
        ...e.calls.map((c) => `${c.args.length}:${c.argsDone}:${c.result?.length ?? -1}:${c.error ?? "~"}`),
      ].join("|");
    case "user":
      return `${e.text}|${e.attachments.length}`;
    case "outcome":
      return `${JSON.stringify(e)}|${st.latest && !running}`;
    default:
      return JSON.stringify(e);
  }
}

// Tool arguments shown as indented JSON when they parse, else as sent.
function prettyArgs(args: string): string {
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return args;
  }
}

export function attachmentChip(sessionId: string, a: Attachment): HTMLElement {
  const href = rawFileURL(sessionId, a.path);
  const isImage = (a.mime ?? "").startsWith("image/") && a.mime !== "image/svg+xml";
  return h(
    "a",
    { class: "attachment", href, target: "_blank", rel: "noopener", title: `${a.name} (${formatBytes(a.size)})` },
    isImage ? h("img", { src: rawFileURL(sessionId, a.path, 200), alt: "", loading: "lazy" }) : fileBadge(a.name),
    h("span", { class: "name" }, a.name),
  );
}

// A call without a result is running while its run is; after it, it waits for the user's answer
// or has none (its run was stopped or failed). Its row says what it runs.
function toolCall(c: ToolCall, running: boolean, waiting: ReadonlySet<string>): HTMLElement {
  const { state, label } = callLabel(c, running, waiting.has(c.id));
  const line = c.argsDone ? summaryLine(callSummary(c.name, c.args)) : "";
  const body = h("div", { class: "tool-body" }, h("div", { class: "tool-label" }, "Arguments"), h("pre", { class: "plain" }, prettyArgs(c.args) || "(none)"));
  if (c.result !== undefined) body.append(h("div", { class: "tool-label" }, "Result"), h("pre", { class: "plain" }, c.result));
  if (c.error) body.append(h("div", { class: "tool-label" }, "Error"), h("pre", { class: "plain error" }, c.error));
  return h(
    "details",
    { class: `tool-call ${state}`, "data-call-id": c.id },
    h(
      "summary",
      {},
      h("span", { class: "tool-name" }, c.name),
      c.subagent ? h("span", { class: "sub" }, `via ${c.subagent}`) : null,
      line ? h("span", { class: "tool-line", title: line }, line) : null,
      h("span", { class: `tool-state ${state}` }, label),
    ),
    body,
  );
}

function assistant(e: AssistantEntry, running: boolean, waiting: ReadonlySet<string>): HTMLElement[] {
  const parts: HTMLElement[] = [];
  const who = e.name || "assistant";
  parts.push(h("div", { class: "author" }, who, e.subagent ? h("span", { class: "sub" }, ` · ${e.subagent}`) : null));
  if (e.reasoning) {
    const secs = e.reasoningMs ? ` for ${(e.reasoningMs / 1000).toFixed(1)} s` : "";
    parts.push(h("details", { class: "reasoning", "data-call-id": "reasoning" }, h("summary", {}, `Reasoning${secs}`), h("pre", { class: "plain" }, e.reasoning)));
  }
  if (e.text) {
    const text = h("div", { class: "markdown" });
    renderMarkdown(text, e.text);
    parts.push(text);
  }
  if (e.calls.length) parts.push(h("div", { class: "tool-calls" }, ...e.calls.map((c) => toolCall(c, running, waiting))));
  if (e.streaming && !e.text && !e.calls.length && !e.reasoning) parts.push(h("div", { class: "typing" }, "…"));
  return parts;
}

// A turn that did not complete: a plain sentence, what to do, the server's text behind a
// disclosure, and Retry for the latest failed message.
function outcome(e: OutcomeEntry, st: DrawState, hooks: MessagesHooks): HTMLElement {
  const t = outcomeText(e.code, e.message);
  const el = h("div", { class: `turn-outcome ${t.level}`, role: t.level === "error" ? "alert" : "status" }, h("p", { class: "turn-outcome-sentence" }, t.sentence));
  if (t.hint) el.append(h("p", { class: "turn-outcome-hint" }, `What to do: ${t.hint}`));
  const actions = h("div", { class: "turn-outcome-actions" });
  const provider = providerOfKeyHint(t.hint);
  if (provider) actions.append(h("a", { href: `/secrets#llm-${provider}`, "data-route": "" }, `Open the key of ${provider} on the Secrets screen`));
  if (e.resend && st.latest) {
    const retry = h("button", { type: "button", disabled: st.running }, "Retry");
    const resend = e.resend;
    retry.addEventListener("click", () => hooks.resend(resend));
    actions.append(retry);
  }
  if (actions.childElementCount) el.append(actions);
  if (t.details) el.append(h("details", { "data-call-id": "details" }, h("summary", {}, "Details"), h("pre", { class: "plain" }, t.details)));
  return el;
}

// The latest retry of a model call, with the time left until the next attempt.
function retryLine(e: RetryEntry): HTMLElement {
  const what = retryReason(e.message);
  const text = h("span", {});
  const el = h("div", { class: "retry-line", role: "status" }, text);
  const tick = () => {
    const left = Math.max(0, Math.ceil((e.until - Date.now()) / 1000));
    text.textContent = left > 0 ? `${what}. Trying again in ${left} s (attempt ${e.attempt + 1})…` : `${what}. Trying again (attempt ${e.attempt + 1})…`;
    return left > 0;
  };
  if (tick()) {
    const timer = window.setInterval(() => {
      if (!tick() || !el.isConnected) window.clearInterval(timer);
    }, 250);
  }
  return el;
}

function draw(e: Entry, sessionId: string, st: DrawState, hooks: MessagesHooks): HTMLElement {
  const { running, waiting } = st;
  switch (e.kind) {
    case "user": {
      const el = h("article", { class: "msg user" });
      if (e.text) el.append(h("div", { class: "user-text" }, e.text));
      if (e.attachments.length) el.append(h("div", { class: "attachments" }, ...e.attachments.map((a) => attachmentChip(sessionId, a))));
      return el;
    }
    case "assistant":
      return h("article", { class: `msg assistant${e.streaming ? " streaming" : ""}`, "aria-busy": e.streaming ? "true" : undefined }, ...assistant(e, running, waiting));
    case "tool":
      return h("article", { class: "msg tool" }, h("div", { class: "tool-label" }, "Tool result"), h("pre", { class: `plain${e.error !== undefined ? " error" : ""}` }, e.content));
    case "compaction": {
      const note = e.superseded !== undefined ? `${e.superseded} earlier messages summarised, about ${e.savedTokens ?? 0} tokens saved` : "The conversation was compacted";
      const el = h("div", { class: "compaction", role: "separator" }, h("span", {}, note));
      if (e.summary) el.append(h("details", {}, h("summary", {}, "Summary"), h("pre", { class: "plain" }, e.summary)));
      return el;
    }
    case "notice":
      return h("div", { class: `notice ${e.level}`, role: e.level === "error" ? "alert" : "status" }, e.text);
    case "outcome":
      return outcome(e, st, hooks);
    case "retry":
      return retryLine(e);
  }
}

export class MessagesView {
  // A log: what is added (answers, approvals asked for, outcomes) is read out as it arrives.
  readonly el = h("section", { class: "conversation", role: "log", "aria-label": "Conversation", "aria-live": "polite" });
  private readonly list = h("div", { class: "entries" });
  private drawn = new Map<string, { el: HTMLElement; sig: string }>();
  private follow = true;
  private frame = 0;
  private latest: Entry[] = [];
  private running = false;
  private waiting: ReadonlySet<string> = new Set();

  constructor(
    private readonly sessionId: string,
    private readonly hooks: MessagesHooks,
  ) {
    this.el.append(this.list);
    this.el.addEventListener("scroll", () => {
      this.follow = this.el.scrollHeight - this.el.scrollTop - this.el.clientHeight < NEAR_BOTTOM;
    });
  }

  // Draws the entries at the next frame; several changes within one frame cost one drawing. waiting
  // holds the ids of the tool calls that wait for an approval.
  show(entries: Entry[], running: boolean, waiting: ReadonlySet<string> = new Set()): void {
    this.latest = entries;
    this.running = running;
    this.waiting = waiting;
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.drawNow();
    });
  }

  // The user sent something: follow the answer again.
  followAgain(): void {
    this.follow = true;
  }

  private drawNow(): void {
    const entries = this.latest;
    const next = new Map<string, { el: HTMLElement; sig: string }>();
    let prev: Element | null = null;
    let lastUser = -1;
    entries.forEach((e, i) => e.kind === "user" && (lastUser = i));
    entries.forEach((e, i) => {
      const st: DrawState = { running: this.running, waiting: this.waiting, latest: i > lastUser };
      const sig = signature(e, st);
      let d = this.drawn.get(e.id);
      if (!d || d.sig !== sig) {
        const el = draw(e, this.sessionId, st, this.hooks);
        el.dataset.id = e.id;
        // Keep open what the reader opened.
        if (d) for (const open of d.el.querySelectorAll("details[open][data-call-id]")) el.querySelector(`details[data-call-id="${CSS.escape((open as HTMLElement).dataset.callId ?? "")}"]`)?.setAttribute("open", "");
        if (d) d.el.replaceWith(el);
        d = { el, sig };
      }
      next.set(e.id, d);
      const want: Element | null = prev ? prev.nextElementSibling : this.list.firstElementChild;
      if (want !== d.el) this.list.insertBefore(d.el, want);
      prev = d.el;
    });
    for (const [id, d] of this.drawn) if (!next.has(id)) d.el.remove();
    this.drawn = next;
    if (entries.length === 0) {
      clear(this.list);
      this.list.append(h("p", { class: "empty" }, "No messages yet. Say what you want done."));
    } else {
      this.list.querySelector(":scope > .empty")?.remove();
    }
    if (this.follow) this.el.scrollTop = this.el.scrollHeight;
  }
}

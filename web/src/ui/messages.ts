// The conversation's entries on the page. Each entry keeps its element and is drawn again only when
// what it shows changed, so a streaming answer redraws one message per frame. The view follows new
// text while the reader is at the bottom and stays put once they scrolled up.
import { rawFileURL } from "../api/endpoints";
import type { Attachment } from "../api/types";
import type { AssistantEntry, Entry, ToolCall } from "../chat/entries";
import { clear, fileBadge, formatBytes, h } from "./dom";
import { renderMarkdown } from "./markdown";

const NEAR_BOTTOM = 48;

function signature(e: Entry, running: boolean, waiting: ReadonlySet<string>): string {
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
// or has none (its run was stopped or failed).
function toolCall(c: ToolCall, running: boolean, waiting: ReadonlySet<string>): HTMLElement {
  const state = c.error !== undefined ? "failed" : c.result !== undefined ? "done" : running ? "running" : waiting.has(c.id) ? "waiting" : "open";
  const label = { failed: "failed", done: "done", running: c.argsDone ? "running" : "preparing", waiting: "awaiting approval", open: "no result" }[state];
  const body = h("div", { class: "tool-body" }, h("div", { class: "tool-label" }, "Arguments"), h("pre", { class: "plain" }, prettyArgs(c.args) || "(none)"));
  if (c.result !== undefined) body.append(h("div", { class: "tool-label" }, "Result"), h("pre", { class: "plain" }, c.result));
  if (c.error) body.append(h("div", { class: "tool-label" }, "Error"), h("pre", { class: "plain error" }, c.error));
  return h(
    "details",
    { class: `tool-call ${state}`, "data-call-id": c.id },
    h("summary", {}, h("span", { class: "tool-name" }, c.name), c.subagent ? h("span", { class: "sub" }, `via ${c.subagent}`) : null, h("span", { class: `tool-state ${state}` }, label)),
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

function draw(e: Entry, sessionId: string, running: boolean, waiting: ReadonlySet<string>): HTMLElement {
  switch (e.kind) {
    case "user": {
      const el = h("article", { class: "msg user" });
      if (e.text) el.append(h("div", { class: "user-text" }, e.text));
      if (e.attachments.length) el.append(h("div", { class: "attachments" }, ...e.attachments.map((a) => attachmentChip(sessionId, a))));
      return el;
    }
    case "assistant":
      return h("article", { class: `msg assistant${e.streaming ? " streaming" : ""}` }, ...assistant(e, running, waiting));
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
  }
}

export class MessagesView {
  readonly el = h("section", { class: "conversation", "aria-label": "Conversation" });
  private readonly list = h("div", { class: "entries" });
  private drawn = new Map<string, { el: HTMLElement; sig: string }>();
  private follow = true;
  private frame = 0;
  private latest: Entry[] = [];
  private running = false;
  private waiting: ReadonlySet<string> = new Set();

  constructor(private readonly sessionId: string) {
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
    for (const e of entries) {
      const sig = signature(e, this.running, this.waiting);
      let d = this.drawn.get(e.id);
      if (!d || d.sig !== sig) {
        const el = draw(e, this.sessionId, this.running, this.waiting);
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
    }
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

import { describe, expect, it } from "vitest";
import type { MessageView, MessagesView, PendingView, RunView } from "../src/api/types";
import { Conversation } from "../src/chat/conversation";
import type { AgUiEvent } from "../src/chat/events";

const view = (messages: MessageView[]): MessagesView => ({ threadId: "t", state: "idle", messages });
const user = (id: string, content: string): MessageView => ({ id, role: "user", content });
const assistant = (id: string, content: string, extra: Partial<MessageView> = {}): MessageView => ({
  id,
  role: "assistant",
  content,
  ...extra,
});

// The events of one streamed answer with a tool call, as the server renders them.
function answerEvents(runId: string, msgId: string, text: string[]): AgUiEvent[] {
  return [
    { type: "RUN_STARTED", threadId: "t", runId },
    { type: "TEXT_MESSAGE_START", messageId: msgId, role: "assistant", name: "main" },
    ...text.map((delta): AgUiEvent => ({ type: "TEXT_MESSAGE_CONTENT", messageId: msgId, delta })),
    { type: "TEXT_MESSAGE_END", messageId: msgId },
  ];
}

const ids = (c: Conversation) => c.entries.map((e) => e.id);
const texts = (c: Conversation) => c.entries.map((e) => ("text" in e ? e.text : e.kind));

describe("Conversation", () => {
  it("builds a streamed answer from its pieces", () => {
    const c = new Conversation();
    c.beginRun("query");
    for (const ev of answerEvents("r1", "m1", ["Hel", "lo ", "world"])) c.apply(ev);
    expect(c.entries).toMatchObject([{ kind: "assistant", id: "m1", name: "main", text: "Hello world", streaming: false }]);
  });

  it("files tool arguments, results and failures under their call", () => {
    const c = new Conversation();
    const events: AgUiEvent[] = [
      { type: "TOOL_CALL_START", toolCallId: "c1", toolCallName: "execute", parentMessageId: "m1" },
      { type: "TOOL_CALL_ARGS", toolCallId: "c1", delta: '{"command":' },
      { type: "TOOL_CALL_ARGS", toolCallId: "c1", delta: '"ls"}' },
      { type: "TOOL_CALL_END", toolCallId: "c1" },
      { type: "TOOL_CALL_START", toolCallId: "c2", toolCallName: "read_file", parentMessageId: "m1" },
      { type: "TOOL_CALL_RESULT", messageId: "x1", toolCallId: "c1", content: "a.txt" },
      { type: "TOOL_CALL_RESULT", messageId: "x2", toolCallId: "c2", content: "[tool error] no such file" },
      { type: "CUSTOM", name: "tool_failed", value: { tool_call_id: "c2", error: "no such file" } },
    ];
    for (const ev of events) c.apply(ev);
    expect(c.entries).toHaveLength(1);
    expect(c.entries[0]).toMatchObject({
      kind: "assistant",
      id: "m1",
      calls: [
        { id: "c1", name: "execute", args: '{"command":"ls"}', argsDone: true, result: "a.txt" },
        { id: "c2", name: "read_file", result: "[tool error] no such file", error: "no such file" },
      ],
    });
  });

  it("reads tool results of the stored history into their calls", () => {
    const c = new Conversation();
    c.setHistory(
      view([
        user("u1", "list"),
        assistant("a1", "", {
          toolCalls: [{ id: "c1", type: "function", function: { name: "execute", arguments: '{"command":"ls"}' } }],
        }),
        { id: "t1", role: "tool", content: "denied", toolCallId: "c1", metadata: { toolError: "" } },
        { id: "t2", role: "tool", content: "orphan", toolCallId: "gone" },
        assistant("s1", "the summary", { metadata: { compaction: { superseded: 4, savedTokens: 900, at: "2025-01-01T00:00:00Z" } } }),
      ]),
    );
    expect(c.entries).toMatchObject([
      { kind: "user", id: "u1" },
      { kind: "assistant", id: "a1", calls: [{ id: "c1", result: "denied", error: "" }] },
      { kind: "tool", id: "t2", content: "orphan" },
      { kind: "compaction", id: "s1", summary: "the summary", superseded: 4 },
    ]);
  });
});

describe("reconciling live and stored messages", () => {
  it("shows every message once after the run ends and the history is read again", () => {
    const c = new Conversation();
    c.setHistory(view([user("u0", "earlier"), assistant("a0", "answer")]));
    c.addLocalUser("hello", []);
    c.beginRun("query");
    for (const ev of answerEvents("r1", "m1", ["hi ", "there"])) c.apply(ev);
    c.apply({ type: "RUN_FINISHED", runId: "r1", outcome: { type: "success" } });
    c.endRun();
    c.setHistory(view([user("u0", "earlier"), assistant("a0", "answer"), user("u1", "hello"), assistant("m1", "hi there")]));
    expect(ids(c)).toEqual(["u0", "a0", "u1", "m1"]);
  });

  it("keeps the live answer after a mid-run reload and takes the stored copy of what was archived", () => {
    const c = new Conversation();
    c.beginRun("query");
    c.addLocalUser("hello", []);
    for (const ev of answerEvents("r1", "m1", ["first answer"])) c.apply(ev);
    for (const ev of answerEvents("r1", "m2", ["still ", "stream"]).slice(1, 3)) c.apply(ev);
    // The server has stored the user message and the first answer, not the one still streaming.
    c.setHistory(view([user("u1", "hello"), assistant("m1", "first answer, as stored")]));
    expect(ids(c)).toEqual(["u1", "m1", "m2"]);
    expect(texts(c)).toEqual(["hello", "first answer, as stored", "still "]);
    // More pieces still land in the live message.
    c.apply({ type: "TEXT_MESSAGE_CONTENT", messageId: "m2", delta: "ing" });
    expect(texts(c)[2]).toBe("still ing");
  });

  it("keeps the message the page sent until the history holds a newer user message", () => {
    const c = new Conversation();
    c.setHistory(view([user("u0", "same words")]));
    c.beginRun("query");
    c.addLocalUser("same words", []);
    // Read before the turn stored the new message: the older, equal message does not replace it.
    c.setHistory(view([user("u0", "same words")]));
    expect(ids(c)).toEqual(["u0", expect.stringMatching(/^local-user/)]);
    // The stored copy may differ in text (an expanded slash command): its position decides.
    c.setHistory(view([user("u0", "same words"), user("u1", "expanded text")]));
    expect(ids(c)).toEqual(["u0", "u1"]);
  });

  it("replaces the replayed events of a re-attached run by the history once it ends", () => {
    // A page reloaded mid-run reads the history, then attaches and gets the run's events replayed.
    const c = new Conversation();
    c.setHistory(view([user("u1", "question")]));
    c.beginRun("query");
    for (const ev of answerEvents("r1", "m1", ["par", "tial"])) c.apply(ev);
    c.endRun();
    c.setHistory(view([user("u1", "question"), assistant("m1", "partial answer")]));
    expect(texts(c)).toEqual(["question", "partial answer"]);
  });

  it("keeps the notices of the last run and drops live-only markers once the history is read", () => {
    const c = new Conversation();
    c.beginRun("query");
    c.apply({ type: "CUSTOM", name: "context_compacted", value: { agent: "main", at: "2025-01-01T00:00:00Z" } });
    c.apply({ type: "RUN_ERROR", code: "model_auth", message: "the key was refused" });
    c.endRun();
    c.setHistory(view([user("u1", "q")]));
    expect(c.entries.map((e) => e.kind)).toEqual(["user", "notice"]);
    // A new message clears them.
    c.addLocalUser("again", []);
    expect(c.entries.map((e) => e.kind)).toEqual(["user", "user"]);
  });

  it("takes the interrupts of an interrupted run as the pending approvals", () => {
    const c = new Conversation();
    c.apply({
      type: "RUN_FINISHED",
      runId: "r",
      outcome: {
        type: "interrupt",
        interrupts: [{ id: "i1", reason: "tool_call", message: "tool execute requires approval", metadata: { toolName: "execute", arguments: { command: "rm x" } } }],
      },
    });
    expect(c.lastOutcome).toBe("interrupt");
    expect(c.pending).toEqual([
      expect.objectContaining({ interruptId: "i1", toolName: "execute", arguments: { command: "rm x" } }),
    ]);
    c.apply({ type: "CUSTOM", name: "approval_resolved", value: { interrupt_id: "i1", approved: true } });
    expect(c.pending).toEqual([]);
  });

  it("finds the calls that wait for an approval by id, else by tool and arguments", () => {
    const c = new Conversation();
    c.setHistory(
      view([
        assistant("m1", "", { toolCalls: [{ id: "old", type: "function", function: { name: "execute", arguments: '{"command":"ls"}' } }] }),
        user("u2", "again"),
        assistant("m2", "", {
          toolCalls: [
            { id: "a", type: "function", function: { name: "execute", arguments: '{ "command": "ls" }' } },
            { id: "b", type: "function", function: { name: "execute", arguments: '{"command":"rm x"}' } },
            { id: "c", type: "function", function: { name: "read_file", arguments: '{"path":"p"}' } },
            { id: "d", type: "function", function: { name: "ls", arguments: "{}" } },
          ],
        }),
        { id: "t-d", role: "tool", content: "listing", toolCallId: "d" },
      ]),
    );
    const cases: { name: string; pending: PendingView[]; want: string[] }[] = [
      { name: "none pending", pending: [], want: [] },
      { name: "by id", pending: [{ interruptId: "i", reason: "tool_call", toolCallId: "c", toolName: "read_file" }], want: ["c"] },
      { name: "by tool and arguments, the latest call", pending: [{ interruptId: "i", reason: "tool_call", toolName: "execute", arguments: { command: "ls" } }], want: ["a"] },
      {
        name: "two alike approvals take two calls",
        pending: [
          { interruptId: "i", reason: "tool_call", toolName: "execute", arguments: { command: "ls" } },
          { interruptId: "j", reason: "tool_call", toolName: "execute", arguments: { command: "ls" } },
        ],
        want: ["a", "old"],
      },
      { name: "other arguments match nothing", pending: [{ interruptId: "i", reason: "tool_call", toolName: "execute", arguments: { command: "pwd" } }], want: [] },
      { name: "a call with a result never waits", pending: [{ interruptId: "i", reason: "tool_call", toolName: "ls", arguments: {} }], want: [] },
    ];
    for (const k of cases) {
      c.setPending(k.pending);
      expect([...c.waitingCalls()].sort(), k.name).toEqual([...k.want].sort());
    }
  });
});

const at = (sec: number, frac = "") => `2025-01-01T00:00:${String(sec).padStart(2, "0")}${frac}Z`;
const stamped = (m: MessageView, t: string): MessageView => ({ ...m, metadata: { ...m.metadata, createdAt: t } });
const row = (runId: string, state: RunView["state"], endedAt: string, error?: RunView["error"], kind: RunView["kind"] = "query"): RunView => ({
  runId,
  state,
  kind,
  epoch: 1,
  startedAt: endedAt,
  endedAt,
  error,
});

describe("turns that did not complete", () => {
  it("keep their error with their turn after the next message and after a reload", () => {
    const c = new Conversation();
    c.addLocalUser("first", []);
    c.beginRun("query");
    c.apply({ type: "RUN_STARTED", threadId: "t", runId: "r1" });
    c.apply({ type: "RUN_ERROR", runId: "r1", code: "model_upstream", message: "500 upstream —— boom" });
    c.endRun();
    expect(c.entries.at(-1)).toMatchObject({ kind: "outcome", id: "run-r1", code: "model_upstream", resend: { text: "first" } });

    c.addLocalUser("second", []);
    expect(c.entries.map((e) => e.kind)).toEqual(["user", "outcome", "user"]);

    // After a reload only the stored messages and the run rows are left to tell of it.
    const stored = [stamped(user("u1", "first"), at(1, ".123456789")), stamped(user("u2", "second"), at(3)), stamped(assistant("a2", "answer"), at(4))];
    const fresh = new Conversation();
    fresh.setHistory(view(stored), [row("r1", "failed", at(2), { code: "failed", message: "500 upstream —— boom" }), row("r2", "completed", at(5))]);
    expect(fresh.entries).toMatchObject([
      { id: "u1" },
      { kind: "outcome", id: "run-r1", code: "failed", message: "500 upstream —— boom", resend: { text: "first", attachments: [] } },
      { id: "u2" },
      { id: "a2" },
    ]);
    // The live copy gives way to the row once the history is read.
    c.setHistory(view(stored), [row("r1", "failed", at(2), { code: "failed", message: "500 upstream —— boom" })]);
    expect(c.entries.filter((e) => e.kind === "outcome").map((e) => e.id)).toEqual(["run-r1"]);
  });

  it("offer no Retry for a run the user stopped or a newer message replaced", () => {
    for (const code of ["aborted", "superseded"]) {
      const c = new Conversation();
      c.addLocalUser("q", []);
      c.beginRun("query");
      c.apply({ type: "RUN_STARTED", threadId: "t", runId: "r" });
      c.apply({ type: "RUN_ERROR", runId: "r", code, message: "stopped" });
      expect(c.entries.at(-1), code).toMatchObject({ kind: "outcome", code, resend: undefined });
    }
  });

  it("place each run's outcome after the messages it stored, fractions compared in full", () => {
    const c = new Conversation();
    const stored = [stamped(user("u1", "a"), at(1, ".5")), stamped(assistant("a1", "part"), at(1, ".500000001")), stamped(user("u2", "b"), at(1, ".6"))];
    c.setHistory(view(stored), [
      row("stop", "aborted", at(1, ".55"), { code: "aborted", message: "stopped" }),
      row("cut", "interrupted", at(1, ".7")),
      row("resume", "failed", at(1, ".65"), { code: "failed", message: "x" }, "resume"),
      row("open", "failed", "", { code: "failed", message: "no end yet" }),
    ]);
    expect(ids(c)).toEqual(["u1", "a1", "run-stop", "u2", "run-resume", "run-cut"]);
    // Only a failed message is offered again; a stop, a cut-off run and a failed resume are not.
    expect(c.entries.filter((e) => e.kind === "outcome").map((e) => (e.kind === "outcome" ? e.resend?.text : undefined))).toEqual([undefined, undefined, undefined]);
  });

  it("show the retries of a run as one line that the answer or the end takes away", () => {
    const c = new Conversation();
    c.beginRun("query");
    c.apply({ type: "RUN_STARTED", threadId: "t", runId: "r1" });
    const before = Date.now();
    c.apply({ type: "CUSTOM", name: "model_retry", value: { message: "429 rate_limit —— slow down" } });
    c.apply({ type: "CUSTOM", name: "model_retry", value: { message: "429 rate_limit —— slow down" } });
    const lines = c.entries.filter((e) => e.kind === "retry");
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatchObject({ attempt: 2, message: "429 rate_limit —— slow down" });
    if (lines[0].kind === "retry") expect(lines[0].until).toBeGreaterThanOrEqual(before + 2000);
    for (const ev of answerEvents("r1", "m1", ["fine"])) c.apply(ev);
    expect(c.entries.map((e) => e.kind)).toEqual(["assistant"]);

    // A final failure: the line goes, the outcome stays.
    c.apply({ type: "CUSTOM", name: "model_retry", value: { message: "429 rate_limit —— slow down" } });
    c.apply({ type: "RUN_ERROR", runId: "r1", code: "model_rate_limit", message: "429 rate_limit —— slow down" });
    expect(c.entries.map((e) => e.kind)).toEqual(["assistant", "outcome"]);
  });
});

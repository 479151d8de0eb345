import { describe, expect, it } from "vitest";
import { callLabel, callSummary, deniedReason, summaryLine } from "../src/chat/calls";
import type { ToolCall } from "../src/chat/entries";
import { hintOf, outcomeText, providerOfKeyHint, retryReason, retryWaitMs } from "../src/chat/outcomes";

const KEY_HINT =
  "the key of provider fake is missing, wrong or not authorized for this model: store it on the Secrets screen, set LLM_FAKE_API_KEY, or run `tessarune secret set llm fake`";

describe("a turn's outcome in words", () => {
  it.each([
    // code of the event or row, its text, the sentence, neutral or not
    ["aborted", "stopped", "Stopped.", "neutral"],
    ["aborted", "context canceled", "Stopped.", "neutral"],
    ["superseded", "superseded", "A newer message took the place of this turn.", "error"],
    ["interrupted", "", "The server stopped before this turn finished.", "error"],
    ["model_auth", `401 auth —— Unauthorized\n  what to do: ${KEY_HINT}`, "The provider refused the API key.", "error"],
    // a run row says only "failed": the class comes from the text, as the server derives it
    ["failed", `401 auth —— Unauthorized\n  what to do: ${KEY_HINT}`, "The provider refused the API key.", "error"],
    ["failed", "500 upstream —— boom\n  what to do: upstream 5xx: not a local problem; retry or switch endpoint", "The provider failed with a server error.", "error"],
    ["failed", "429 rate_limit —— slow down", "The provider kept limiting the rate of requests, and the retries ran out.", "error"],
    ["stream_recv_failed", "turn loop stopped", "The answer broke off.", "error"],
    ["failed", "something nobody classified", "The turn failed.", "error"],
    ["storage_failed", "disk full", "The server could not store this turn.", "error"],
  ])("%s %j reads %j", (code, message, sentence, level) => {
    const t = outcomeText(code, message);
    expect(t.sentence).toBe(sentence);
    expect(t.level).toBe(level);
    // Never the internal words of a stop.
    if (level === "neutral") expect(t.details + t.hint).toBe("");
  });

  it("keeps the server's hint and its whole text for the details", () => {
    const message = `401 auth —— Unauthorized\n  what to do: ${KEY_HINT}`;
    const t = outcomeText("model_auth", message);
    expect(t.hint).toBe(KEY_HINT);
    expect(t.details).toBe(message);
    expect(providerOfKeyHint(t.hint)).toBe("fake");
    expect(hintOf("no hint here")).toBe("");
    expect(providerOfKeyHint("upstream 5xx: not a local problem")).toBe("");
  });

  it("says why a call is tried again", () => {
    expect(retryReason("429 rate_limit —— slow down")).toBe("The provider is limiting the rate of requests");
    expect(retryReason("Too Many Requests")).toBe("The provider is limiting the rate of requests");
    expect(retryReason("503 overload —— busy")).toBe("The provider is busy");
    expect(retryReason("whatever")).toBe("The model call failed");
  });

  it("waits before a retry as the server does, unless the event names the wait", () => {
    expect([1, 2, 3, 4, 5, 6].map((a) => retryWaitMs(a))).toEqual([1000, 2000, 4000, 8000, 10000, 10000]);
    expect(retryWaitMs(1, 2500)).toBe(2500);
    expect(retryWaitMs(2, "soon")).toBe(2000);
  });
});

const call = (over: Partial<ToolCall>): ToolCall => ({ id: "c", name: "execute", args: '{"command":"ls"}', argsDone: true, ...over });

describe("a tool call's label", () => {
  it.each([
    ["a result", call({ result: "a.txt" }), false, false, "done", "done"],
    ["a failure", call({ result: "[tool error] boom", error: "boom" }), false, false, "failed", "failed"],
    ["a denial with its reason", call({ result: 'tool "execute" was rejected: not on this machine' }), false, false, "denied", "denied: not on this machine"],
    ["a denial without one", call({ result: 'tool "execute" was rejected' }), false, false, "denied", "denied"],
    ["another tool's denial text", call({ name: "read_file", result: 'tool "execute" was rejected' }), false, false, "done", "done"],
    ["a call held up by an approval", call({}), false, true, "waiting", "waiting for approval"],
    ["a call of a live run", call({}), true, false, "running", "running"],
    ["a call still streaming its arguments", call({ argsDone: false }), true, false, "preparing", "preparing"],
    ["a call its run left without a result", call({}), false, false, "open", "no result"],
  ])("%s", (_what, c, running, waiting, state, label) => {
    expect(callLabel(c, running, waiting)).toEqual({ state, label });
  });

  it("reads the denial reason only from the gate's own form", () => {
    expect(deniedReason("execute", 'tool "execute" was rejected: a: b')).toBe("a: b");
    expect(deniedReason("execute", 'tool "execute" was rejected!')).toBeUndefined();
    expect(deniedReason("execute", 'the tool "execute" was rejected')).toBeUndefined();
  });
});

describe("what a call runs", () => {
  it.each([
    ["execute with its command", "execute", '{"command":"echo hi\\nrm -rf x","timeout":5}', { command: "echo hi\nrm -rf x", pairs: [] }, "$ echo hi"],
    ["other tools as key: value", "write_file", { file_path: "a.txt", content: "line 1\nline 2", mode: 420 }, { pairs: [["file_path", "a.txt"], ["content", "line 1\nline 2"], ["mode", "420"]] }, "file_path: a.txt, content: line 1, mode: 420"],
    ["execute without a command", "execute", { cmd: "ls" }, { pairs: [["cmd", "ls"]] }, "cmd: ls"],
    ["arguments that are no JSON", "ls", "{not json", { pairs: [] }, ""],
    ["no arguments", "ls", undefined, { pairs: [] }, ""],
  ])("%s", (_what, tool, args, summary, line) => {
    const s = callSummary(tool, args);
    expect(s).toEqual(summary);
    expect(summaryLine(s)).toBe(line);
  });

  it("cuts a long value", () => {
    const [[, v]] = callSummary("write_file", { content: "x".repeat(1000) }).pairs;
    expect(v.length).toBe(160);
    expect(v.endsWith("…")).toBe(true);
  });
});

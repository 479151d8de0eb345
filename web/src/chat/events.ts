// The AG-UI events of the run and session streams, as far as the page reads them.

export interface Interrupt {
  id: string;
  reason: string;
  message?: string;
  metadata?: { toolName?: string; arguments?: unknown };
  subagentRunId?: string;
}

export type AgUiEvent =
  | { type: "RUN_STARTED"; threadId: string; runId: string }
  | { type: "RUN_FINISHED"; runId: string; outcome?: { type: "success" } | { type: "interrupt"; interrupts: Interrupt[] } }
  // Also the start-failure event, which has only a code and a message.
  | { type: "RUN_ERROR"; code: string; message: string; runId?: string }
  | { type: "TEXT_MESSAGE_START"; messageId: string; role?: string; name?: string }
  | { type: "TEXT_MESSAGE_CONTENT"; messageId: string; delta: string; subagentRunId?: string }
  | { type: "TEXT_MESSAGE_END"; messageId: string }
  | { type: "REASONING_START"; messageId: string }
  | { type: "REASONING_MESSAGE_START"; messageId: string }
  | { type: "REASONING_MESSAGE_CONTENT"; messageId: string; delta: string }
  | { type: "REASONING_MESSAGE_END"; messageId: string }
  | { type: "REASONING_END"; messageId: string }
  | { type: "TOOL_CALL_START"; toolCallId: string; toolCallName: string; parentMessageId?: string; subagentRunId?: string }
  | { type: "TOOL_CALL_ARGS"; toolCallId: string; delta: string }
  | { type: "TOOL_CALL_END"; toolCallId: string }
  | { type: "TOOL_CALL_RESULT"; messageId: string; toolCallId: string; content: string }
  | { type: "CUSTOM"; name: string; value: Record<string, unknown> };

// Parses one stream payload; anything that is not an event object is skipped.
export function parseEvent(payload: string): AgUiEvent | undefined {
  try {
    const v: unknown = JSON.parse(payload);
    if (typeof v === "object" && v !== null && typeof (v as { type?: unknown }).type === "string") return v as AgUiEvent;
  } catch {
    // a payload that is no JSON is not an event
  }
  return undefined;
}

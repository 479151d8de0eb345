// How a turn that did not complete reads on the page: one plain sentence for what happened, what
// to do when the server says, and the server's own text for whoever wants the details.

export interface OutcomeText {
  // Neutral for what the user asked for (a stop), an error otherwise.
  level: "neutral" | "error";
  sentence: string;
  hint: string;
  details: string;
}

// The model error classes, found in an error's text the way the server derives a run's code from
// it: the first row with a matching word wins.
const MODEL_CODES: [string, string[]][] = [
  ["model_quota", ["quota"]],
  ["model_auth", ["401", "403", "auth"]],
  ["model_rate_limit", ["429", "rate_limit", "Too Many Requests"]],
  ["model_overload", ["529", "503", "overload"]],
  ["model_network", ["network", "TLS", "dial", "certificate"]],
  ["model_timeout", ["timed out", "timeout", "DeadlineExceeded"]],
  ["model_bad_request", ["bad_request", "400"]],
  ["model_upstream", ["upstream"]],
];

export function modelCodeOf(message: string): string | undefined {
  return MODEL_CODES.find(([, words]) => words.some((w) => message.includes(w)))?.[0];
}

const SENTENCES: Record<string, string> = {
  aborted: "Stopped.",
  superseded: "A newer message took the place of this turn.",
  interrupted: "The server stopped before this turn finished.",
  model_auth: "The provider refused the API key.",
  model_quota: "The provider's quota or balance is used up.",
  model_rate_limit: "The provider kept limiting the rate of requests, and the retries ran out.",
  model_overload: "The provider is overloaded.",
  model_network: "The provider could not be reached.",
  model_timeout: "The provider did not answer in time.",
  model_bad_request: "The provider rejected the request.",
  model_upstream: "The provider failed with a server error.",
  model_unknown: "The model call failed.",
  stream_recv_failed: "The answer broke off.",
  storage_failed: "The server could not store this turn.",
  session_busy: "Another run of this session is still going on.",
  agent_unavailable: "The session's agent cannot be started.",
  turn_start_timeout: "The turn did not start in time.",
};

// Codes that say no more than that something failed: the model error class the text names says more.
const GENERIC = new Set(["", "failed", "model_unknown", "stream_recv_failed"]);

function effectiveCode(code: string, message: string): string {
  return GENERIC.has(code) ? (modelCodeOf(message) ?? code) : code;
}

// Whether a turn that ended so is worth sending again: not one the user stopped or a newer message
// replaced.
export function resendable(code: string): boolean {
  return code !== "aborted" && code !== "superseded";
}

// The "what to do" line the server puts last in a model error's text.
export function hintOf(message: string): string {
  const m = /\n\s*what to do: ([^\n]*)\s*$/.exec(message);
  return m ? m[1].trim() : "";
}

export function outcomeText(code: string, message: string): OutcomeText {
  const c = effectiveCode(code, message);
  if (c === "aborted") return { level: "neutral", sentence: SENTENCES.aborted, hint: "", details: "" };
  const hint = hintOf(message);
  return { level: "error", sentence: SENTENCES[c] ?? "The turn failed.", hint, details: message.trim() };
}

// Why a model call is tried again, as the first words of its retry line.
export function retryReason(message: string): string {
  const code = modelCodeOf(message);
  if (code === "model_rate_limit") return "The provider is limiting the rate of requests";
  if (code === "model_overload") return "The provider is busy";
  return "The model call failed";
}

// The provider a refused key belongs to, as the hint names it.
export function providerOfKeyHint(hint: string): string {
  return /the key of provider ([a-z0-9_]+) /.exec(hint)?.[1] ?? "";
}

// The pause before the next attempt of a model call that failed attempt times: the server waits
// 1 s, doubling, at most 10 s, unless the retry event names its wait.
export function retryWaitMs(attempt: number, named?: unknown): number {
  if (typeof named === "number" && Number.isFinite(named) && named >= 0) return named;
  return Math.min(10, 2 ** Math.max(0, attempt - 1)) * 1000;
}

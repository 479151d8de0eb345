// Requests to the server's API. Every failure becomes an ApiError carrying the error body's code
// and message, so callers can tell a refusal from a lost connection.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly retryable = false,
  ) {
    super(message);
    this.name = "ApiError";
  }

  // The server could not be reached at all.
  get offline(): boolean {
    return this.status === 0;
  }
}

// The text to show for a failure of any kind.
export function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// Reads the error body of a failed answer; an answer that is not one still gets a plain message.
export async function errorOf(res: Response): Promise<ApiError> {
  let body: { error?: unknown; code?: unknown; retryable?: unknown } = {};
  try {
    body = await res.json();
  } catch {
    // not JSON: fall back to the status below
  }
  const message = typeof body.error === "string" && body.error !== "" ? body.error : `the server answered ${res.status}`;
  const code = typeof body.code === "string" ? body.code : "";
  return new ApiError(res.status, code, message, body.retryable === true);
}

// fetch that turns a network failure into an offline ApiError; an abort is passed on unchanged.
export async function send(path: string, init: RequestInit = {}): Promise<Response> {
  try {
    return await fetch(path, init);
  } catch (err) {
    if (err instanceof DOMException && err.name === "AbortError") throw err;
    throw new ApiError(0, "offline", "The server cannot be reached.");
  }
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: { Accept: "application/json" } };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { ...init.headers, "Content-Type": "application/json" };
  }
  return jsonOf<T>(await send(path, init));
}

// The JSON body of a successful answer; a failed one is thrown as its ApiError.
export async function jsonOf<T>(res: Response): Promise<T> {
  if (!res.ok) throw await errorOf(res);
  return (await res.json()) as T;
}

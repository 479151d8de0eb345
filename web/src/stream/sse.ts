// Server-sent events read from a fetch body. The body arrives in pieces cut anywhere, even inside a
// UTF-8 sequence or a line ending, so bytes are decoded in streaming mode and lines are only cut at
// a complete line ending.

// Turns decoded text into event payloads: the "data" lines of each event joined with "\n". Events
// without data (the server's keep-alive "data:") produce nothing; other fields are ignored.
export class SSEParser {
  private buffer = "";
  private data: string[] = [];
  // A "\r" that ended the previous piece: a "\n" right after it belongs to the same line ending.
  private pendingCR = false;

  push(text: string): string[] {
    if (this.pendingCR && text.startsWith("\n")) text = text.slice(1);
    this.pendingCR = false;
    this.buffer += text;
    const out: string[] = [];
    for (;;) {
      const m = /\r\n|\r|\n/.exec(this.buffer);
      if (!m) break;
      // A lone "\r" at the end may be the first half of "\r\n": take the line, remember the "\r".
      if (m[0] === "\r" && m.index + 1 === this.buffer.length) this.pendingCR = true;
      const line = this.buffer.slice(0, m.index);
      this.buffer = this.buffer.slice(m.index + m[0].length);
      this.line(line, out);
    }
    return out;
  }

  // The end of the stream: an event the stream left without its closing blank line still counts.
  finish(): string[] {
    const out: string[] = [];
    if (this.buffer !== "") this.line(this.buffer, out);
    this.buffer = "";
    this.line("", out);
    return out;
  }

  private line(line: string, out: string[]): void {
    if (line === "") {
      const payload = this.data.join("\n");
      this.data = [];
      if (payload !== "") out.push(payload);
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "data") this.data.push(value);
  }
}

// Reads a byte stream to its end, calling onPayload for each event's data in order.
export async function readSSE(
  body: ReadableStream<Uint8Array>,
  onPayload: (payload: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const parser = new SSEParser();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (const p of parser.push(decoder.decode(value, { stream: true }))) onPayload(p);
    }
    for (const p of parser.push(decoder.decode())) onPayload(p);
    for (const p of parser.finish()) onPayload(p);
  } finally {
    reader.releaseLock();
  }
}

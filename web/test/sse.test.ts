import { describe, expect, it } from "vitest";
import { readSSE, SSEParser } from "../src/stream/sse";

const enc = new TextEncoder();

// A body that delivers the given byte pieces one by one.
function body(pieces: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(c) {
      for (const p of pieces) c.enqueue(p);
      c.close();
    },
  });
}

async function collect(pieces: Uint8Array[]): Promise<string[]> {
  const out: string[] = [];
  await readSSE(body(pieces), (p) => out.push(p));
  return out;
}

// A run stream as the server writes it: keep-alives, multi-byte text, an event split over lines.
const wire =
  "data:\n\n" +
  'data:{"type":"RUN_STARTED","runId":"r"}\n\n' +
  'data:{"type":"TEXT_MESSAGE_CONTENT","delta":"grüße, 世界 🎉"}\n\n' +
  "data:\n\n" +
  ": a comment\nevent: ignored\ndata:first\ndata: second\n\n" +
  'data:{"type":"RUN_FINISHED"}\n\n';
const expected = [
  '{"type":"RUN_STARTED","runId":"r"}',
  '{"type":"TEXT_MESSAGE_CONTENT","delta":"grüße, 世界 🎉"}',
  "first\nsecond",
  '{"type":"RUN_FINISHED"}',
];

describe("readSSE", () => {
  it("reads the events whole when the body comes in one piece", async () => {
    expect(await collect([enc.encode(wire)])).toEqual(expected);
  });

  it("reads the same events whatever byte the body is cut at", async () => {
    const bytes = enc.encode(wire);
    for (let cut = 1; cut < bytes.length; cut++) {
      const got = await collect([bytes.slice(0, cut), bytes.slice(cut)]);
      expect(got, `cut at byte ${cut}`).toEqual(expected);
    }
  });

  it("reads the same events from a body delivered a byte at a time", async () => {
    const bytes = enc.encode(wire);
    const pieces = Array.from(bytes, (b) => Uint8Array.of(b));
    expect(await collect(pieces)).toEqual(expected);
  });

  it("keeps an event that the stream ends without its blank line", async () => {
    expect(await collect([enc.encode('data:{"a":1}\n\ndata:{"b":2}')])).toEqual(['{"a":1}', '{"b":2}']);
  });
});

describe("SSEParser line endings", () => {
  it.each([
    ["LF", "data:x\n\ndata:y\n\n"],
    ["CRLF", "data:x\r\n\r\ndata:y\r\n\r\n"],
    ["CR", "data:x\r\rdata:y\r\r"],
  ])("splits %s lines, also with the ending cut in two", (_name, text) => {
    for (let cut = 0; cut <= text.length; cut++) {
      const p = new SSEParser();
      const got = [...p.push(text.slice(0, cut)), ...p.push(text.slice(cut)), ...p.finish()];
      expect(got, `cut at ${cut}`).toEqual(["x", "y"]);
    }
  });
});

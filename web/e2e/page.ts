// What the tests do on the page, in the words a user would use.
import { deflateSync } from "node:zlib";
import type { Page } from "playwright-core";
import { type FakeModel, until } from "./harness";

export async function send(page: Page, text: string): Promise<void> {
  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill(text);
  await box.press("Enter");
}

// One question and its plain answer from the fake model, waited for until the page can send again.
export async function exchange(page: Page, fake: FakeModel, question: string, answer: string): Promise<void> {
  await fake.push({ content: [answer] });
  await send(page, question);
  await waitText(page, answer);
  await waitReady(page);
}

// The composer can send again: no run in progress and no approval waiting.
export async function waitReady(page: Page): Promise<void> {
  await page.locator(".composer button[type=submit]:not([disabled])").waitFor();
  await page.locator(".composer .danger:has-text('Stop')").waitFor({ state: "hidden" });
}

// The texts of the conversation's messages, in order, as the page shows them.
export async function messageTexts(page: Page): Promise<string[]> {
  return page.locator(".entries > .msg").evaluateAll((els) => els.map((e) => (e.querySelector(".user-text, .markdown") as HTMLElement | null)?.innerText.trim() ?? ""));
}

export async function assistantText(page: Page): Promise<string> {
  const last = page.locator(".msg.assistant .markdown").last();
  return (await last.count()) ? last.innerText() : "";
}

// Records every text the last assistant message shows while it streams (read in the page, so no
// piece is missed between two polls). It watches the whole body: on the start screen the
// conversation is only made once the first message is sent.
export async function recordStreaming(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __seen: string[] }).__seen = seen;
    new MutationObserver(() => {
      const all = document.querySelectorAll(".msg.assistant .markdown");
      const t = (all[all.length - 1] as HTMLElement | undefined)?.innerText.trim();
      if (t && seen[seen.length - 1] !== t) seen.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
}

export async function waitText(page: Page, text: string): Promise<void> {
  await until(`"${text}" on the page`, async () => (await page.locator(".conversation").innerText()).includes(text));
}

// The id in the address of the open session.
export function sessionId(page: Page): string {
  const m = /\/chat\/([0-9a-f-]{36})/.exec(page.url());
  if (!m) throw new Error(`no session is open at ${page.url()}`);
  return m[1];
}

// A small RGB PNG of the given size, a colour gradient.
export function png(width: number, height: number): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf: Buffer) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const o = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      rows[o + 1 + x * 3] = (x * 255) / width;
      rows[o + 2 + x * 3] = (y * 255) / height;
      rows[o + 3 + x * 3] = 160;
    }
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

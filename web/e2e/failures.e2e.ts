import type { Page } from "playwright-core";
import { expect, it } from "vitest";
import { until } from "./harness";
import { exchange, messageTexts, send, sessionId, waitReady, waitText } from "./page";
import { screenshots } from "./screens";
import { useWorld } from "./world";

// Two retries of a rate-limited model call (after 1 s, then 2 s), so that a run whose retries run out
// ends within seconds.
const w = useWorld({ files: { "server/config.yaml": "data_dir: state\nstart_timeout: 30s\nretry:\n  max_retries: 2\n" } });

// The last user message the model was sent.
async function lastQuestion(): Promise<unknown> {
  const calls = (await w.fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  return JSON.parse(calls.at(-1)!.body).messages.filter((m: { role: string }) => m.role === "user").at(-1).content;
}

// What the conversation shows, entry by entry: a message's text, or an outcome's first line.
async function shown(page: Page): Promise<string[]> {
  return page.locator(".entries > *").evaluateAll((els) =>
    els.map((e) => ((e.querySelector(".user-text, .markdown, .turn-outcome-sentence") ?? e) as HTMLElement).innerText.trim()),
  );
}

// Counts, in the page, the most retry lines and notices ever shown at once.
async function watchRetries(page: Page): Promise<() => Promise<{ lines: number; texts: string[] }>> {
  await page.evaluate(() => {
    const seen = { lines: 0, texts: [] as string[] };
    (window as unknown as { __retries: typeof seen }).__retries = seen;
    new MutationObserver(() => {
      const lines = document.querySelectorAll(".retry-line");
      seen.lines = Math.max(seen.lines, lines.length + document.querySelectorAll(".entries > .notice").length);
      for (const l of lines) if (!seen.texts.includes((l as HTMLElement).innerText)) seen.texts.push((l as HTMLElement).innerText);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => (window as unknown as { __retries: { lines: number; texts: string[] } }).__retries);
}

it("keeps a 500 with its turn after the next message and after a reload, and Retry sends the message again", async () => {
  const { page, errors } = await w.open();
  await w.fake.pushError(500, "the upstream broke");
  await send(page, "Summarise the notes");
  const failure = page.locator(".turn-outcome.error");
  await failure.waitFor();
  expect(await failure.locator(".turn-outcome-sentence").innerText()).toBe("The provider failed with a server error.");
  expect(await failure.locator(".turn-outcome-hint").innerText()).toBe("What to do: upstream 5xx: not a local problem; retry or switch endpoint");
  await failure.getByText("Details").click();
  expect(await failure.locator("pre").innerText()).toContain("500 upstream —— the upstream broke");
  await waitReady(page);

  await w.fake.push({ content: ["Here is the summary."] });
  await failure.getByRole("button", { name: "Retry" }).click();
  await waitText(page, "Here is the summary.");
  await waitReady(page);
  expect(await lastQuestion()).toBe("Summarise the notes");
  // Answered: the failure stays with its turn, and offers no second retry.
  expect(await page.locator(".turn-outcome").getByRole("button", { name: "Retry" }).count()).toBe(0);

  await exchange(page, w.fake, "And now?", "Nothing more.");
  const want = ["Summarise the notes", "The provider failed with a server error.", "Summarise the notes", "Here is the summary.", "And now?", "Nothing more."];
  expect(await shown(page)).toEqual(want);
  await page.reload();
  await waitText(page, "Nothing more.");
  await until("the failure back from the run rows", async () => (await page.locator(".turn-outcome.error").count()) === 1);
  expect(await shown(page)).toEqual(want);
  expect(await messageTexts(page)).toEqual(want.filter((t) => !t.startsWith("The provider")));
  await screenshots(page, "failure-kept");
  expect(errors).toEqual([]);
});

it("shows the retries of a rate-limited call as one line with the attempt and a countdown, and keeps the final failure", async () => {
  const { page, errors } = await w.open();
  await exchange(page, w.fake, "Warm up", "Ready.");
  const retries = await watchRetries(page);

  await w.fake.pushError(429, "slow down");
  await w.fake.pushError(429, "slow down");
  await w.fake.push({ content: ["Made it on the third attempt."] });
  await send(page, "Try hard");
  const line = page.locator(".retry-line");
  await line.waitFor();
  expect(await line.innerText()).toMatch(/^The provider is limiting the rate of requests\. Trying again/);
  await waitText(page, "Made it on the third attempt.");
  await waitReady(page);
  expect(await line.count()).toBe(0);

  for (let i = 0; i < 3; i++) await w.fake.pushError(429, "slow down");
  await send(page, "Try once more");
  const failure = page.locator(".turn-outcome.error");
  await failure.waitFor();
  await waitReady(page);
  expect(await failure.locator(".turn-outcome-sentence").innerText()).toBe("The provider kept limiting the rate of requests, and the retries ran out.");
  const seen = await retries();
  expect(seen.lines).toBe(1);
  for (const attempt of [2, 3]) {
    const pattern = new RegExp(`^The provider is limiting the rate of requests\\. Trying again in \\d+ s \\(attempt ${attempt}\\)…$`);
    expect(seen.texts.some((t) => pattern.test(t)), `attempt ${attempt}`).toBe(true);
  }

  await page.reload();
  await waitText(page, "Made it on the third attempt.");
  await until("the final failure back from the run rows", async () => (await page.locator(".turn-outcome.error").count()) === 1);
  expect((await shown(page)).slice(-2)).toEqual(["Try once more", "The provider kept limiting the rate of requests, and the retries ran out."]);
  expect(await page.locator(".retry-line").count()).toBe(0);
  expect(sessionId(page)).toBeTruthy();
  expect(errors).toEqual([]);
});

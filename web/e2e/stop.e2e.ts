import { expect, it } from "vitest";
import { until } from "./harness";
import { assistantText, messageTexts, recordStreaming, send, sessionId, waitReady, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

it("stops a slow answer and says so plainly, never as an error", async () => {
  const { page } = await w.open();
  await w.fake.push({ content: ["This", " answer", " is", " very", " slow", " and", " never", " ends"] }, { gapMs: 1500, holdOpen: true });
  await send(page, "Answer slowly");
  await until("the first piece", async () => (await assistantText(page)).startsWith("This"));
  // Every error the page shows from here on, even one replaced a moment later.
  await page.evaluate(() => {
    const errors: string[] = [];
    (window as unknown as { __errors: string[] }).__errors = errors;
    new MutationObserver(() => {
      for (const e of document.querySelectorAll(".turn-outcome.error, .notice.error")) if (!errors.includes((e as HTMLElement).innerText)) errors.push((e as HTMLElement).innerText);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByRole("button", { name: "Stop" }).click();
  await waitReady(page);
  const shown = await assistantText(page);
  expect(shown).not.toContain("never ends");
  const runs = await (await fetch(`${w.server.url}/v2/sessions/${sessionId(page)}/runs`)).json();
  expect(runs.items.at(-1).state).toBe("aborted");

  const stopped = page.locator(".turn-outcome.neutral");
  await stopped.waitFor();
  expect(await stopped.innerText()).toBe("Stopped.");
  expect(await page.evaluate(() => (window as unknown as { __errors: string[] }).__errors)).toEqual([]);
  expect(await page.locator(".conversation").innerText()).not.toContain("turn loop stopped");
  // The same after a reload, from the run row.
  await page.reload();
  await stopped.waitFor();
  expect(await stopped.innerText()).toBe("Stopped.");
  expect(await page.locator(".turn-outcome.error").count()).toBe(0);
});

it("re-attaches to the running answer after a reload and shows no message twice", async () => {
  const { page } = await w.open();
  const pieces = ["one", " two", " three", " four", " five", " six", " seven", " eight"];
  // Slow enough that the run is still live when the reloaded page has read the session.
  await w.fake.push({ content: pieces }, { gapMs: 1000 });
  await send(page, "Count slowly");
  await until("the first pieces", async () => (await assistantText(page)).includes("two"));
  await page.reload();
  // The reloaded page follows the live run: it offers Stop and sees pieces still arrive.
  await page.getByRole("button", { name: "Stop" }).waitFor();
  const seen = await recordStreaming(page);
  await waitText(page, "one two three four five six seven eight");
  expect((await seen()).some((t) => t.startsWith("one two") && !t.includes("eight"))).toBe(true);
  await waitReady(page);
  expect(await messageTexts(page)).toEqual(["Count slowly", "one two three four five six seven eight"]);
  await page.reload();
  await waitText(page, "eight");
  expect(await messageTexts(page)).toEqual(["Count slowly", "one two three four five six seven eight"]);
});

import { expect, it } from "vitest";
import { until } from "./harness";
import { assistantText, messageTexts, recordStreaming, send, sessionId, waitReady, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

it("stops a slow answer", async () => {
  const { page } = await w.open();
  await w.fake.push({ content: ["This", " answer", " is", " very", " slow", " and", " never", " ends"] }, { gapMs: 1500, holdOpen: true });
  await send(page, "Answer slowly");
  await until("the first piece", async () => (await assistantText(page)).startsWith("This"));
  await page.getByRole("button", { name: "Stop" }).click();
  await waitReady(page);
  const shown = await assistantText(page);
  expect(shown).not.toContain("never ends");
  const runs = await (await fetch(`${w.server.url}/v2/sessions/${sessionId(page)}/runs`)).json();
  expect(runs.items.at(-1).state).toBe("aborted");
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

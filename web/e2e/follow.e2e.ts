import { expect, it } from "vitest";
import { exchange, messageTexts, recordStreaming, sessionId, waitReady, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

it("follows a run another client starts in the open session and shows its messages once", async () => {
  const { page, errors } = await w.open();
  await exchange(page, w.fake, "First", "one");

  // Another client asks through the API and reads its own stream to the end.
  await w.fake.push({ content: ["From", " elsewhere", " in", " pieces."] }, { gapMs: 600 });
  const seen = await recordStreaming(page);
  const other = fetch(`${w.server.url}/v2/run`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "text/event-stream" },
    body: JSON.stringify({ threadId: sessionId(page), query: "Asked from another client" }),
  }).then((r) => r.text());

  await waitText(page, "From elsewhere in pieces.");
  // The page followed the run as it went, not only its stored end.
  expect((await seen()).some((t) => t.startsWith("From") && t !== "From elsewhere in pieces.")).toBe(true);
  expect(await other).toContain("RUN_FINISHED");
  await waitReady(page);
  const want = ["First", "one", "Asked from another client", "From elsewhere in pieces."];
  await expect.poll(() => messageTexts(page)).toEqual(want);
  await page.reload();
  await waitText(page, "From elsewhere in pieces.");
  expect(await messageTexts(page)).toEqual(want);
  expect(errors).toEqual([]);
});

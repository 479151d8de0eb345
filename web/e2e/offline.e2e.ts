import { expect, it } from "vitest";
import { messageTexts, send, waitReady, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

it("says so while the server is away, and carries on with the same session once it is back", async () => {
  const { page } = await w.open();
  await w.fake.push({ content: ["saved"] });
  await send(page, "Before the restart");
  await waitText(page, "saved");
  await waitReady(page);
  const url = page.url();

  const banner = page.getByRole("alert").filter({ hasText: "The server is not answering" });
  await w.server.halt();
  await banner.waitFor();
  await w.server.resume();
  await banner.waitFor({ state: "hidden" });

  expect(page.url()).toBe(url);
  expect(await messageTexts(page)).toEqual(["Before the restart", "saved"]);
  await w.fake.push({ content: ["still here"] });
  await send(page, "After the restart");
  await waitText(page, "still here");
  await waitReady(page);
  await page.reload();
  await waitText(page, "still here");
  expect(await messageTexts(page)).toEqual(["Before the restart", "saved", "After the restart", "still here"]);
});

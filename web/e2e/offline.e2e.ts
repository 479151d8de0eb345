import { expect, it } from "vitest";
import { exchange, messageTexts, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

it("says so while the server is away, and carries on with the same session once it is back", async () => {
  const { page } = await w.open();
  await exchange(page, w.fake, "Before the restart", "saved");
  const url = page.url();

  const banner = page.getByRole("alert").filter({ hasText: "The server is not answering" });
  await w.server.halt();
  await banner.waitFor();
  await w.server.resume();
  await banner.waitFor({ state: "hidden" });

  expect(page.url()).toBe(url);
  expect(await messageTexts(page)).toEqual(["Before the restart", "saved"]);
  await exchange(page, w.fake, "After the restart", "still here");
  await page.reload();
  await waitText(page, "still here");
  expect(await messageTexts(page)).toEqual(["Before the restart", "saved", "After the restart", "still here"]);
});

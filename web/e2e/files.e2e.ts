import { expect, it } from "vitest";
import { screenshot, until } from "./harness";
import { exchange, png } from "./page";
import { useWorld } from "./world";

const w = useWorld();

it("uploads a picture, shows its thumbnail, sends it along and deletes it", async () => {
  const { page } = await w.open();
  await page.getByRole("button", { name: "New session" }).click();
  await page.getByRole("dialog", { name: "New session" }).getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/chat\//);

  const picture = png(120, 80);
  await page.locator(".composer input[type=file]").setInputFiles({ name: "my chart.png", mimeType: "image/png", buffer: picture });
  await page.locator(".chip", { hasText: "my chart.png" }).waitFor();

  await page.getByRole("button", { name: "Files" }).click();
  const item = page.locator(".workspace .file", { hasText: "my chart.png" });
  await item.waitFor();
  // The thumbnail is the server's scaled copy, and it loaded.
  const thumb = item.locator("img");
  expect(await thumb.getAttribute("src")).toContain("max=200");
  await until("the thumbnail to load", () => thumb.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth > 0));
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `workspace-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: "light" });

  await exchange(page, w.fake, "What is in the picture?", "A gradient.");
  // The model got the picture's bytes.
  const body = (await w.fake.requests()).at(-1)!.body;
  expect(body).toContain(picture.toString("base64"));
  // The message shows its attachment, with the thumbnail.
  await page.locator(".msg.user .attachment img").waitFor();

  await item.getByRole("button", { name: /^Delete/ }).click();
  await page.getByRole("dialog", { name: "Delete file" }).getByRole("button", { name: "Delete" }).click();
  await expect.poll(() => item.count()).toBe(0);
  const id = /\/chat\/([0-9a-f-]+)/.exec(page.url())![1];
  const list = await (await fetch(`${w.server.url}/v2/sessions/${id}/files`)).json();
  expect(list.files).toEqual([]);
});

import { expect, it } from "vitest";
import { screenshot } from "./harness";
import { messageTexts, recordStreaming, send, waitReady, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

it("shows the start screen", async () => {
  for (const scheme of ["light", "dark"] as const) {
    const { page } = await w.open(scheme);
    await page.getByRole("heading", { name: "What should the agent do?" }).waitFor();
    await screenshot(page, `start-${scheme}`);
    await page.close();
  }
});

it("streams an answer in pieces and shows each message once after a reload", async () => {
  const { page, errors } = await w.open();
  const pieces = ["Hello", " from", " the", " fake", " model", " in", " pieces."];
  await w.fake.push({ content: pieces, usage: [1200, 40] }, { gapMs: 250 });
  const seen = await recordStreaming(page);
  await send(page, "Say hello in pieces");
  await waitText(page, "Hello from the fake model in pieces.");
  await waitReady(page);

  // The text grew piece by piece before it was whole.
  const texts = await seen();
  expect(texts.length).toBeGreaterThanOrEqual(3);
  expect(texts.at(-1)).toBe("Hello from the fake model in pieces.");
  for (let i = 1; i < texts.length; i++) expect(texts[i].startsWith(texts[i - 1])).toBe(true);

  const before = await messageTexts(page);
  expect(before).toEqual(["Say hello in pieces", "Hello from the fake model in pieces."]);
  await page.reload();
  await waitText(page, "Hello from the fake model in pieces.");
  expect(await messageTexts(page)).toEqual(before);
  // The model's reported usage fills the context meter.
  await expect.poll(() => page.locator(".meter-text").innerText()).toMatch(/%$/);
  expect(errors).toEqual([]);

  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `conversation-${scheme}`);
  }
});

it("creates a session through the dialog, full authorization only when confirmed", async () => {
  const { page } = await w.open();
  await page.getByRole("button", { name: "New session" }).click();
  const dialog = page.getByRole("dialog", { name: "New session" });
  await dialog.getByLabel("Authorization").selectOption("full");
  await screenshot(page, "new-session-light");
  // Without the tick the form does not submit.
  await dialog.getByRole("button", { name: "Create" }).click();
  await expect.poll(() => dialog.isVisible()).toBe(true);
  await dialog.getByRole("checkbox").check();
  await dialog.getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/chat\//);
  await expect.poll(() => page.getByLabel("Authorization").first().inputValue()).toBe("full");
  const id = /\/chat\/([0-9a-f-]+)/.exec(page.url())![1];
  const detail = await (await fetch(`${w.server.url}/v2/sessions/${id}`)).json();
  expect(detail).toMatchObject({ authorizationMode: "full", authorizationConfirmed: true });
});

it("renames and deletes a session from the list", async () => {
  const { page } = await w.open();
  await w.fake.push({ content: ["ok"] });
  await send(page, "A session to rename");
  await waitText(page, "ok");
  const id = /\/chat\/([0-9a-f-]+)/.exec(page.url())![1];
  const item = page.locator(`.sessions li[data-id="${id}"]`);
  await item.hover();
  await item.getByRole("button", { name: /^Rename/ }).click();
  const dialog = page.getByRole("dialog", { name: "Rename session" });
  await dialog.getByRole("textbox").fill("Renamed by the test");
  await dialog.getByRole("button", { name: "Rename" }).click();
  await expect.poll(() => item.innerText()).toContain("Renamed by the test");
  await expect.poll(() => page.locator(".session-header .title").innerText()).toBe("Renamed by the test");

  await item.hover();
  await item.getByRole("button", { name: /^Delete/ }).click();
  await page.getByRole("dialog", { name: "Delete session" }).getByRole("button", { name: "Delete" }).click();
  await page.waitForURL(`${w.server.url}/`);
  await expect.poll(() => item.count()).toBe(0);
  expect((await fetch(`${w.server.url}/v2/sessions/${id}`)).status).toBe(404);
});

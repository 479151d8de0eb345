import { expect, it } from "vitest";
import { screenshot, until } from "./harness";
import { exchange, send, sessionId, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

// The text of the last user message the model was sent.
async function lastUserText(): Promise<string> {
  const reqs = (await w.fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  const msgs = JSON.parse(reqs.at(-1)!.body).messages as { role: string; content: unknown }[];
  const m = msgs.filter((x) => x.role === "user").at(-1)!;
  return typeof m.content === "string" ? m.content : JSON.stringify(m.content);
}

it("sends a prompt command for the server to expand", async () => {
  const { page } = await w.open();
  await exchange(page, w.fake, "/review src", "Reviewed.");
  const text = await lastUserText();
  expect(text).toContain("Review the current working tree changes.");
  expect(text).toMatch(/\nsrc$/);
});

it("performs action commands on the page: /compact says there is nothing to compact, /new opens a new session", async () => {
  const { page } = await w.open();
  await exchange(page, w.fake, "Just one question", "Short answer.");
  const first = sessionId(page);
  const requests = (await w.fake.requests()).length;

  await send(page, "/compact");
  await waitText(page, "nothing worth compacting");

  await send(page, "/new");
  await until("a new session to open", () => page.url().includes("/chat/") && sessionId(page) !== first);
  await page.locator(`.sessions li[data-id="${sessionId(page)}"]`).waitFor();
  // Neither command reached the model.
  expect((await w.fake.requests()).length).toBe(requests);
});

it("completes commands after / and project files after @", async () => {
  const { page } = await w.open();
  const box = page.getByRole("textbox", { name: "Message" });
  await box.fill("/rev");
  const list = page.locator(".completion");
  await list.waitFor();
  expect(await list.innerText()).toContain("/review");
  await box.press("Tab");
  expect(await box.inputValue()).toBe("/review ");

  await box.fill("");
  await box.pressSequentially("look at @notes");
  await list.locator("li", { hasText: "notes.md" }).waitFor();
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `completion-${scheme}`);
  }
  await box.press("Enter");
  // The file goes on a leading @ line, quoted since its path holds a blank.
  expect(await box.inputValue()).toBe('@"src/deep dir/notes.md"\nlook at ');
});

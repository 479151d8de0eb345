import { expect, it } from "vitest";
import { screenshot, until } from "./harness";
import { exchange, send, sessionId, waitText } from "./page";
import { useWorld } from "./world";

// A second agent to choose.
const w = useWorld({
  files: { "agents/helper.md": "---\ndescription: The helper of the browser tests\nmodel: fake/m\ntools: [ls]\n---\nYou help.\n" },
});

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

it("opens the screens of /settings and /mcps, and the agent choice of /agents", async () => {
  const { page, errors } = await w.open();
  // On the start screen /agents opens the choice a new session starts with.
  await send(page, "/agents");
  const start = page.getByRole("dialog", { name: "New session" });
  await start.waitFor();
  await start.getByRole("button", { name: "Cancel" }).click();

  await exchange(page, w.fake, "Who is here?", "Two agents.");
  const id = sessionId(page);
  await send(page, "/agents");
  const choice = page.getByRole("dialog", { name: "Choose the agent" });
  await choice.waitFor();
  expect(await choice.getByRole("radio", { name: /main/ }).isChecked()).toBe(true);
  expect(await choice.innerText()).toContain("The helper of the browser tests");
  await screenshot(page, "agent-choice-light");
  await choice.getByRole("radio", { name: /helper/ }).check();
  await choice.getByRole("button", { name: "Use this agent" }).click();
  await expect.poll(async () => (await (await fetch(`${w.server.url}/v2/sessions/${id}`)).json()).agentId).toBe("helper");
  // The server holds the new agent before the page has its answer.
  await expect.poll(() => page.locator(".session-header").getByLabel("Agent").inputValue()).toBe("helper");

  await send(page, "/mcps");
  await page.getByRole("region", { name: "Agents and tools" }).waitFor();
  expect(new URL(page.url()).pathname + new URL(page.url()).hash).toBe("/inspect#mcps-helper");
  await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("mcps-helper");

  await page.goBack();
  await page.getByRole("textbox", { name: "Message" }).waitFor();
  await send(page, "/settings");
  await page.getByRole("region", { name: "Settings" }).waitFor();
  expect(new URL(page.url()).pathname).toBe("/settings");
  expect(errors).toEqual([]);
});

import { expect, it } from "vitest";
import { screenshot } from "./harness";
import { exchange, messageTexts, recordStreaming, send, sessionId, waitReady, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

// The project the server was started for.
async function scopeProject(): Promise<string> {
  const id = (await (await fetch(`${w.server.url}/v2/projects`)).json()).scope?.projectId;
  expect(id).toBeTruthy();
  return id;
}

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
  // The page opened on the project the server was started for, and the session belongs to it.
  const projectId = await scopeProject();
  expect(await page.getByRole("combobox", { name: "Project" }).inputValue()).toBe(projectId);
  expect((await (await fetch(`${w.server.url}/v2/sessions/${sessionId(page)}`)).json()).projectId).toBe(projectId);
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
  await exchange(page, w.fake, "A session to rename", "ok");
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

it("keeps one session event stream per tab, the open session's", async () => {
  const projectId = await scopeProject();
  const create = async () =>
    (await (await fetch(`${w.server.url}/v2/sessions`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ projectId }) })).json()).threadId as string;
  const a = await create();
  const b = await create();
  const page = await w.browser.context.newPage();
  // Counts the page's open EventSources by address.
  await page.addInitScript(() => {
    const open = new Set<EventSource>();
    (window as unknown as { __streams: () => string[] }).__streams = () => [...open].filter((e) => e.readyState !== EventSource.CLOSED).map((e) => e.url);
    const Base = window.EventSource;
    window.EventSource = class extends Base {
      constructor(url: string | URL, init?: EventSourceInit) {
        super(url, init);
        open.add(this);
      }
    };
  });
  const streams = () => page.evaluate(() => (window as unknown as { __streams: () => string[] }).__streams());
  await page.goto(`${w.server.url}/chat/${a}`);
  await expect.poll(streams).toEqual([`${w.server.url}/v2/sessions/${a}/events`]);
  await page.locator(`.sessions li[data-id="${b}"] a`).click();
  await expect.poll(streams).toEqual([`${w.server.url}/v2/sessions/${b}/events`]);
  // Back on the start page, within the same document: no stream stays open.
  await page.locator(".brand a").click();
  await page.getByRole("heading", { name: "What should the agent do?" }).waitFor();
  await expect.poll(streams).toEqual([]);
  await page.close();
});

it("shows the model's reasoning apart from its answer, live and after a reload", async () => {
  const { page } = await w.open();
  await w.fake.push({ reasoning: ["Thinking", " it over."], content: ["The answer is 4."] });
  await send(page, "What is 2+2?");
  await waitText(page, "The answer is 4.");
  await waitReady(page);
  for (const when of ["live", "reloaded"]) {
    if (when === "reloaded") {
      await page.reload();
      await waitText(page, "The answer is 4.");
    }
    const reasoning = page.locator(".msg.assistant details.reasoning");
    await reasoning.locator("summary").click();
    expect(await reasoning.locator("pre").innerText(), when).toBe("Thinking it over.");
    expect(await page.locator(".msg.assistant .markdown").innerText(), when).toBe("The answer is 4.");
  }
});

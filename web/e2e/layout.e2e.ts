import type { Page } from "playwright-core";
import { expect, it } from "vitest";
import { screenshot, until } from "./harness";
import { exchange, send, sessionId, waitReady, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

const SIZES = [
  { width: 390, height: 844 },
  { width: 1440, height: 900 },
];
const LONG_TITLE = "A session whose title is far too long to fit in the header next to its controls, on any screen at all";

// The elements of the page's frame that scroll sideways; code blocks and text areas may, inside.
async function sideways(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    if (document.documentElement.scrollWidth > window.innerWidth) out.push(`the page (${document.documentElement.scrollWidth} > ${window.innerWidth})`);
    for (const sel of [".app", ".main", ".conversation", ".entries", ".session-header", ".composer", ".approvals", ".screen", ".home", ".start-notices"]) {
      for (const el of document.querySelectorAll<HTMLElement>(sel)) {
        if (el.scrollWidth > el.clientWidth + 1) out.push(`${sel} (${el.scrollWidth} > ${el.clientWidth})`);
      }
    }
    return out;
  });
}

// A session that shows most of what a conversation can: a long title, an answer with a long word and
// a long code line, a failed turn, and a shell command waiting for approval.
async function busySession(page: Page): Promise<string> {
  const word = "unbroken".repeat(30);
  await w.fake.push({ content: [`Here: ${word}\n\n\`\`\`\n${"wide code line ".repeat(20)}\n\`\`\``] });
  await send(page, "Show me something wide");
  await waitText(page, "wide code line wide code line");
  await waitReady(page);
  const id = sessionId(page);
  await fetch(`${w.server.url}/v2/sessions/${id}`, { method: "PATCH", body: JSON.stringify({ title: LONG_TITLE }) });
  await w.fake.pushError(500, "the upstream broke");
  await send(page, "Fail once");
  await page.locator(".turn-outcome.error").waitFor();
  await waitReady(page);
  await w.fake.push({ tool_calls: [{ id: "call_wide", name: "execute", arguments: JSON.stringify({ command: `echo ${"long-argument ".repeat(15)}` }) }] });
  await send(page, "Run a long command");
  await page.locator(".approval").waitFor();
  return id;
}

// The screens a user reaches, each waited for.
const SCREENS: [string, string, (page: Page) => Promise<void>][] = [
  ["start", "/", (p) => p.getByRole("heading", { name: "What should the agent do?" }).waitFor()],
  ["chat", "", (p) => p.locator(".approval").waitFor()],
  ["projects", "/projects", (p) => p.getByRole("region", { name: "Projects" }).waitFor()],
  [
    "settings",
    "/settings",
    async (p) => {
      await p.getByRole("navigation", { name: "Configuration files" }).getByRole("button", { name: "main.md", exact: true }).click();
      await p.getByRole("textbox", { name: "Content of agents/main.md" }).waitFor();
    },
  ],
  ["secrets", "/secrets", (p) => p.locator(".secret[data-name=fake]").waitFor()],
  ["agents", "/inspect", (p) => p.getByRole("region", { name: "Agent main" }).waitFor()],
];

it("nothing scrolls sideways on any screen at 390×844 and 1440×900, light and dark", async () => {
  const { page, errors } = await w.open();
  const id = await busySession(page);
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const [name, path, ready] of SCREENS) {
      await page.goto(w.server.url + (path || `/chat/${id}`));
      await ready(page);
      for (const scheme of ["light", "dark"] as const) {
        await page.emulateMedia({ colorScheme: scheme });
        expect(await sideways(page), `${name} at ${size.width}, ${scheme}`).toEqual([]);
        await screenshot(page, `layout-${name}-${size.width}-${scheme}`);
      }
      await page.emulateMedia({ colorScheme: "light" });
    }
  }
  expect(errors).toEqual([]);
});

it("below 760 px folds the sidebar behind a button and the header's controls into a menu; the conversation takes the width", async () => {
  const { page } = await w.open();
  await page.setViewportSize({ width: 390, height: 844 });
  await exchange(page, w.fake, "Hello narrow", "Hello.");
  await fetch(`${w.server.url}/v2/sessions/${sessionId(page)}`, { method: "PATCH", body: JSON.stringify({ title: LONG_TITLE }) });
  await page.reload();
  await page.locator(".session-header .title", { hasText: "A session whose" }).waitFor();

  const sidebar = page.getByRole("navigation", { name: "Sessions" });
  expect(await sidebar.isVisible()).toBe(false);
  const conversation = await page.locator(".conversation").boundingBox();
  expect(conversation!.x).toBe(0);
  expect(conversation!.width).toBe(390);

  const toggle = page.getByRole("button", { name: "Sessions and screens" });
  await toggle.click();
  await until("the sidebar to slide in", async () => (await sidebar.boundingBox())?.x === 0);
  expect(await toggle.getAttribute("aria-expanded")).toBe("true");
  await screenshot(page, "narrow-sidebar-light");
  await sidebar.getByRole("link", { name: "Secrets" }).click();
  await page.getByRole("region", { name: "Secrets" }).waitFor();
  expect(await sidebar.isVisible()).toBe(false);
  await page.goBack();

  // One row: the title cut, the controls behind the menu button.
  const header = page.locator(".session-header");
  await header.locator(".title", { hasText: "A session whose" }).waitFor();
  const controls = header.locator(".session-controls");
  expect(await controls.isVisible()).toBe(false);
  expect(await header.evaluate((el) => (el.querySelector(".title") as HTMLElement).scrollWidth > (el.querySelector(".title") as HTMLElement).clientWidth)).toBe(true);
  await header.getByRole("button", { name: "Session menu" }).click();
  expect(await controls.isVisible()).toBe(true);
  const box = (await controls.boundingBox())!;
  expect(box.x).toBeGreaterThanOrEqual(0);
  expect(box.x + box.width).toBeLessThanOrEqual(390);
  expect(await controls.getByLabel("Agent").isVisible()).toBe(true);
  await screenshot(page, "narrow-menu-light");
  await page.keyboard.press("Escape");
  expect(await controls.isVisible()).toBe(false);
});

it("keeps the header to one row with a long title, and the conversation is a live log", async () => {
  const { page } = await w.open();
  await page.setViewportSize({ width: 1440, height: 900 });
  await exchange(page, w.fake, "Hello wide", "Hello.");
  await fetch(`${w.server.url}/v2/sessions/${sessionId(page)}`, { method: "PATCH", body: JSON.stringify({ title: LONG_TITLE.repeat(2) }) });
  await page.reload();
  const header = page.locator(".session-header");
  await header.locator(".title", { hasText: "A session whose" }).waitFor();
  // Two rows would stack the children: their span would pass one and a half of the tallest.
  const oneRow = await header.evaluate((el) => {
    const boxes = [...el.children].filter((c) => (c as HTMLElement).offsetParent !== null).map((c) => c.getBoundingClientRect());
    const span = Math.max(...boxes.map((b) => b.bottom)) - Math.min(...boxes.map((b) => b.top));
    return span < 1.5 * Math.max(...boxes.map((b) => b.height));
  });
  expect(oneRow).toBe(true);
  expect(await page.locator(".session-header .session-controls").isVisible()).toBe(true);
  const log = page.getByRole("log", { name: "Conversation" });
  expect(await log.getAttribute("aria-live")).toBe("polite");
  expect(await log.innerText()).toContain("Hello.");
});

import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { expect, it } from "vitest";
import { openScreen, screenshots } from "./screens";
import { useWorld } from "./world";

const w = useWorld();

const onDisk = (path: string) => readFileSync(join(w.server.root, "config", path), "utf8");

async function openFile(page: Page, section: string, name: string, path: string): Promise<ReturnType<Page["getByRole"]>> {
  const tree = page.getByRole("navigation", { name: "Configuration files" });
  await tree.getByRole("region", { name: section }).getByRole("button", { name, exact: true }).click();
  const box = page.getByRole("textbox", { name: `Content of ${path}` });
  await expect.poll(() => box.inputValue()).not.toBe("");
  return box;
}

const outcome = (page: Page) => page.locator(".editor-pane .outcome");

it("saves an agent file with the revision it read, and shows a newer copy on disk as a conflict", async () => {
  const { page, errors } = await w.open();
  await openScreen(page, "Settings");
  const box = await openFile(page, "Agents", "main.md", "agents/main.md");
  const text = await box.inputValue();
  expect(text).toBe(onDisk("agents/main.md"));

  const edited = text.replace("The test agent", "The edited test agent");
  await box.fill(edited);
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect.poll(() => outcome(page).innerText()).toContain("Applied");
  expect(onDisk("agents/main.md")).toBe(edited);
  await screenshots(page, "settings");

  // Another writer changes the file after the page read it.
  const other = edited.replace("The edited test agent", "Changed elsewhere");
  const res = await fetch(`${w.server.url}/v2/settings/item`, { method: "PUT", body: JSON.stringify({ path: "agents/main.md", content: other, baseRevision: "" }) });
  expect(res.status).toBe(200);

  const draft = edited.replace("The edited test agent", "My stale draft");
  await box.fill(draft);
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const conflict = page.getByRole("region", { name: "Conflict" });
  await conflict.waitFor();
  expect(await conflict.getByRole("textbox", { name: "Your draft" }).inputValue()).toBe(draft);
  expect(await conflict.getByRole("textbox", { name: /^On disk now/ }).inputValue()).toBe(other);
  expect(onDisk("agents/main.md")).toBe(other);
  await screenshots(page, "settings-conflict");

  await conflict.getByRole("button", { name: "Reload from disk" }).click();
  await expect.poll(() => box.inputValue()).toBe(other);
  await conflict.waitFor({ state: "hidden" });
  // The reloaded copy saves, since its revision is the current one.
  await box.fill(other.replace("Changed elsewhere", "Saved after the reload"));
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect.poll(() => onDisk("agents/main.md")).toContain("Saved after the reload");

  // A draft is not lost to a click elsewhere: leaving asks first.
  await box.fill("an unsaved draft");
  const projects = page.getByRole("navigation", { name: "Sessions" }).getByRole("link", { name: "Projects" });
  await projects.click();
  const leave = page.getByRole("dialog", { name: "Leave this screen" });
  await leave.getByRole("button", { name: "Cancel" }).click();
  expect(new URL(page.url()).pathname).toBe("/settings");
  expect(await box.inputValue()).toBe("an unsaved draft");
  await projects.click();
  await leave.getByRole("button", { name: "Discard" }).click();
  await page.waitForURL(/\/projects$/);
  expect(onDisk("agents/main.md")).toContain("Saved after the reload");
  expect(errors).toEqual([]);
});

it("shows a validation issue at its line and a refused write with the server's text", async () => {
  const { page } = await w.open();
  await openScreen(page, "Settings");
  const box = await openFile(page, "Agents", "main.md", "agents/main.md");
  const lines = (await box.inputValue()).split("\n");
  const broken = lines.findIndex((l) => l.startsWith("max_iterations:"));
  expect(broken).toBeGreaterThan(0);
  lines[broken] = "max_iterations: eight";
  await box.fill(lines.join("\n"));
  await page.getByRole("button", { name: "Validate", exact: true }).click();
  await expect.poll(() => outcome(page).innerText()).toContain("would not load");
  const issues = page.getByRole("list", { name: "Issues" });
  const lineNumbers = await issues.getByRole("button", { name: /^Go to line \d+$/ }).evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")));
  expect(lineNumbers.length).toBeGreaterThan(0);
  const at = Number(/\d+/.exec(lineNumbers[0]!)![0]);
  expect(at).toBe(broken + 1);
  // The gutter marks the line, and the issue's button takes the caret there.
  expect(await page.locator(".gutter span.issue").first().innerText()).toBe(String(at));
  await issues.getByRole("button", { name: `Go to line ${at}` }).first().click();
  const caret = await box.evaluate((t: HTMLTextAreaElement) => t.value.slice(0, t.selectionStart).split("\n").length);
  expect(caret).toBe(at);
  await screenshots(page, "settings-issue");

  // A provider file with a key in it is refused; the file on disk stays as it was.
  const before = onDisk("llm/fake.yaml");
  await page.getByRole("navigation", { name: "Configuration files" }).getByRole("region", { name: "Providers" }).getByRole("button", { name: "fake.yaml", exact: true }).click();
  await page.getByRole("dialog", { name: "Discard changes" }).getByRole("button", { name: "Discard" }).click();
  const provider = page.getByRole("textbox", { name: "Content of llm/fake.yaml" });
  await expect.poll(() => provider.inputValue()).toBe(before);
  await provider.fill(`${before}api_key: sk-not-here\n`);
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect.poll(() => outcome(page).innerText()).toContain("`api_key` is no longer read");
  expect(onDisk("llm/fake.yaml")).toBe(before);
  const keyLine = before.split("\n").length;
  await expect.poll(() => page.locator(".gutter span.issue").allInnerTexts()).toContain(String(keyLine));
  await screenshots(page, "settings-refused");
});

it("creates a file in a section from its skeleton, saves it and deletes it", async () => {
  const { page } = await w.open();
  await openScreen(page, "Settings");
  const tree = page.getByRole("navigation", { name: "Configuration files" });
  await tree.getByRole("button", { name: "New file in Agents" }).click();
  const dialog = page.getByRole("dialog", { name: "New file in Agents" });
  await dialog.getByRole("textbox", { name: "Name" }).fill("helper");
  await dialog.getByRole("button", { name: "Create" }).click();
  const box = page.getByRole("textbox", { name: "Content of agents/helper.md" });
  // The skeleton lists the models the tree declares.
  await expect.poll(() => box.inputValue()).toContain("fake/m");
  await box.fill("---\ndescription: A helper for the tests\nmodel: fake/m\n---\nHelp.\n");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect.poll(() => outcome(page).innerText()).toContain("Applied");
  expect(onDisk("agents/helper.md")).toContain("A helper for the tests");
  await tree.getByRole("region", { name: "Agents" }).getByRole("button", { name: "helper.md", exact: true }).waitFor();

  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await page.getByRole("dialog", { name: "Delete file" }).getByRole("button", { name: "Delete" }).click();
  await expect.poll(() => outcome(page).innerText()).toMatch(/^Deleted\. Applied/);
  expect(() => onDisk("agents/helper.md")).toThrow();
  await tree.getByRole("region", { name: "Agents" }).getByRole("button", { name: "helper.md", exact: true }).waitFor({ state: "detached" });
});

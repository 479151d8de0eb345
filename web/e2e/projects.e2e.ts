import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import { addTypedProject, openScreen, projects, screenshots } from "./screens";
import { useWorld } from "./world";

const w = useWorld();

it("adds a project by its typed path where the chooser is missing, renames, reorders and deletes it", async () => {
  const { page, errors } = await w.open();
  await openScreen(page, "Projects");
  const before = await projects(w.server);
  const typedRoot = join(w.server.root, "work", "My Notes");
  mkdirSync(typedRoot, { recursive: true });
  const row = await addTypedProject(page, typedRoot);
  const made = (await projects(w.server)).find((p) => p.root === typedRoot)!;
  expect(made).toMatchObject({ id: "my-notes", name: "My Notes" });
  await screenshots(page, "projects");

  // Rename through the dialog.
  await page.getByRole("button", { name: "Rename My Notes" }).click();
  const dialog = page.getByRole("dialog", { name: "Rename project" });
  await dialog.getByRole("textbox", { name: "Name" }).fill("Notes renamed");
  await dialog.getByRole("button", { name: "Rename" }).click();
  await expect.poll(async () => (await projects(w.server)).find((p) => p.id === "my-notes")?.name).toBe("Notes renamed");

  // Move it to the top: the table's order now lists it first, and the page follows.
  expect(before.length).toBeGreaterThan(0);
  await page.getByRole("button", { name: "Move Notes renamed up" }).click();
  await expect.poll(async () => (await projects(w.server))[0]?.id).toBe("my-notes");
  await expect.poll(() => page.locator(".project").first().getAttribute("data-id")).toBe("my-notes");

  // The sidebar's project filter knows the new project.
  await expect.poll(() => page.getByRole("combobox", { name: "Project" }).locator("option").allInnerTexts()).toContain("Notes renamed");

  await page.getByRole("button", { name: "Delete Notes renamed" }).click();
  await page.getByRole("dialog", { name: "Delete project" }).getByRole("button", { name: "Delete" }).click();
  await expect.poll(async () => (await projects(w.server)).map((p) => p.id)).not.toContain("my-notes");
  await row.waitFor({ state: "detached" });
  expect(errors).toEqual([]);
});

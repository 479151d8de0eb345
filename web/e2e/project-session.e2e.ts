import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import { addTypedProject, openScreen, projects } from "./screens";
import { useWorld } from "./world";

const w = useWorld();

it("creates a session in a project added by typed path", async () => {
  const { page } = await w.open();
  await openScreen(page, "Projects");
  const root = join(w.server.root, "work", "client app");
  mkdirSync(root, { recursive: true });
  await addTypedProject(page, root, "Client");

  await page.getByRole("button", { name: "New session" }).click();
  const dialog = page.getByRole("dialog", { name: "New session" });
  await dialog.getByRole("combobox", { name: "Project" }).selectOption({ label: "Client" });
  await dialog.getByRole("button", { name: "Create" }).click();
  await page.waitForURL(/\/chat\//);
  const id = /\/chat\/([0-9a-f-]+)/.exec(page.url())![1];
  const session = await (await fetch(`${w.server.url}/v2/sessions/${id}`)).json();
  expect(session.projectId).toBe("client-app");
  const listed = (await projects(w.server)).find((p) => p.id === "client-app")!;
  expect(listed).toMatchObject({ sessionCount: 1 });
});

import { expect, it } from "vitest";
import { openScreen } from "./screens";
import { useWorld } from "./world";

// Hot reload switched off: a saved change waits for a restart, and the page says so.
const w = useWorld({ files: { "server/config.yaml": "data_dir: state\nstart_timeout: 30s\nwatch:\n  enabled: false\n" } });

it("says a save is not applied while hot reload is off, and the agents screen shows the reload state", async () => {
  const { page } = await w.open();
  await openScreen(page, "Agents and tools");
  expect(await page.getByRole("region", { name: "Configuration" }).innerText()).toMatch(/Hot reload\s+off: changes apply after a restart/);

  await openScreen(page, "Settings");
  await page.getByRole("navigation", { name: "Configuration files" }).getByRole("button", { name: "main.md", exact: true }).click();
  const box = page.getByRole("textbox", { name: "Content of agents/main.md" });
  await expect.poll(() => box.inputValue()).toContain("The test agent");
  await box.fill((await box.inputValue()).replace("The test agent", "Waits for a restart"));
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await expect.poll(() => page.locator(".editor-pane .outcome").innerText()).toBe("Saved, not applied yet: hot reload is disabled; restart tessarune to apply.");
});

import { expect, it } from "vitest";
import { openScreen, screenshots } from "./screens";
import { useWorld } from "./world";

// The tree `tessarune init` writes, on a machine whose keyring holds nothing and whose environment
// names no key: what a new user starts from.
const w = useWorld({ keyring: true, starter: true });

it("opens on the starter tree's missing key first, whose button leads to the provider's Secrets row", async () => {
  const health = await (await fetch(`${w.server.url}/v2/health`)).json();
  const keyless = health.deferred.filter((d: string) => /^llm\/\w+\.yaml: no key for this provider/.test(d));
  expect(keyless.length).toBeGreaterThan(0);
  const provider = /^llm\/(\w+)\.yaml/.exec(keyless[0])![1];

  const { page, errors } = await w.open();
  const notices = page.getByRole("region", { name: "Before you start" });
  await notices.waitFor();
  const items = notices.locator("li");
  // Every notice the server gave is there, the missing keys first.
  expect(await items.count()).toBeGreaterThanOrEqual(health.deferred.length);
  const first = items.first();
  expect(await first.innerText()).toContain(`Provider ${provider} has no API key, so every message to its models fails with 401 Unauthorized.`);
  expect(await first.innerText()).toContain(keyless[0]);
  await screenshots(page, "first-run-starter");

  await first.getByRole("button", { name: `Add the key for ${provider}` }).click();
  await page.getByRole("region", { name: "Secrets" }).waitFor();
  const input = page.getByLabel(`New API key for ${provider}`);
  await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
  expect(await page.locator(`.secret[data-name=${provider}]`).getAttribute("class")).toContain("target");
  await openScreen(page, "Agents and tools");
  expect(errors).toEqual([]);
});

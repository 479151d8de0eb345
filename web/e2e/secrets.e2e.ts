import { expect, it } from "vitest";
import { openScreen, recordTraffic, screenshots } from "./screens";
import { useWorld } from "./world";

// A server with a keyring of its own and no provider key in its environment.
const w = useWorld({ keyring: true });

const KEY = "sk-e2e-stored-through-the-page-4711";
const isStore = (method: string, url: string) => method === "PUT" && url.includes("/v2/secrets/");

it("stores a provider key once and never shows it again", async () => {
  const { page, errors } = await w.open();
  const traffic = recordTraffic(page, isStore);

  await openScreen(page, "Secrets");
  const item = page.locator(".secret[data-name=fake]");
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Not set");
  const input = item.getByLabel("New API key for fake");
  await input.fill(KEY);
  await input.press("Enter");
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Stored in the keyring");
  expect(await input.inputValue()).toBe("");
  expect(traffic.aside.map((b) => JSON.parse(b))).toEqual([{ value: KEY }]);
  await screenshots(page, "secrets");

  // The page walks on through the screens that read the configuration and the keys' status.
  for (const screen of ["Agents and tools", "Settings", "Secrets"]) await openScreen(page, screen);
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Stored in the keyring");
  expect(await page.content()).not.toContain(KEY);
  await page.close();
  expect((await traffic.texts()).filter((t) => t.includes(KEY))).toEqual([]);
  expect(errors).toEqual([]);
});

it("deletes a stored key, and a group, through the page", async () => {
  const { page } = await w.open();
  await fetch(`${w.server.url}/v2/secrets/llm/fake`, { method: "PUT", body: JSON.stringify({ value: "sk-to-delete" }) });
  await openScreen(page, "Secrets");
  const item = page.locator(".secret[data-name=fake]");
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Stored in the keyring");
  await item.getByRole("button", { name: "Delete the stored API key of fake" }).click();
  await page.getByRole("dialog", { name: "Delete secret" }).getByRole("button", { name: "Delete" }).click();
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Not set");

  await fetch(`${w.server.url}/v2/secrets/llm/fake`, { method: "PUT", body: JSON.stringify({ value: "sk-to-delete" }) });
  await page.reload();
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Stored in the keyring");
  await page.getByRole("button", { name: "Delete all stored Providers secrets" }).click();
  await page.getByRole("dialog", { name: "Delete secrets" }).getByRole("button", { name: "Delete all" }).click();
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Not set");
  const list = await (await fetch(`${w.server.url}/v2/secrets`)).json();
  expect(list.groups[0].items[0].stored).toBe(false);
});

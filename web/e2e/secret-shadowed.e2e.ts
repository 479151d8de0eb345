import { expect, it } from "vitest";
import { send, waitText } from "./page";
import { openScreen, screenshots } from "./screens";
import { useWorld } from "./world";

// A keyring of its own, and the provider's variable set as well: the environment wins.
const w = useWorld({ keyring: true, env: { LLM_FAKE_API_KEY: "sk-from-the-environment" } });

it("says a stored key is shadowed by the environment, whose key the model call carries", async () => {
  const { page } = await w.open();
  await openScreen(page, "Secrets");
  const item = page.locator(".secret[data-name=fake]");
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Set by LLM_FAKE_API_KEY");
  const input = item.getByLabel("New API key for fake");
  await input.fill("sk-stored-but-shadowed");
  await input.press("Enter");
  await expect.poll(() => item.locator(".secret-status").innerText()).toBe("Stored, but not in effect");
  expect(await item.innerText()).toContain("LLM_FAKE_API_KEY is set in the server's environment and wins over the stored value");
  await screenshots(page, "secrets-shadowed");

  await page.getByRole("link", { name: "tessarune" }).click();
  await w.fake.push({ content: ["Environment key."] });
  await send(page, "Which key?");
  await waitText(page, "Environment key.");
  const calls = (await w.fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  expect(calls.at(-1)!.authorization).toBe("Bearer sk-from-the-environment");
});

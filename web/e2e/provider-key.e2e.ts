import { expect, it } from "vitest";
import { send, waitText } from "./page";
import { openScreen, recordTraffic } from "./screens";
import { useWorld } from "./world";

// A server with a keyring of its own and no provider key in its environment.
const w = useWorld({ keyring: true });

const KEY = "sk-e2e-key-for-the-next-call-0815";

it("a key stored through the page is the one the next model call carries, and no later request or answer holds it", async () => {
  const { page, errors } = await w.open();
  const traffic = recordTraffic(page, (method, url) => method === "PUT" && url.includes("/v2/secrets/"));

  await openScreen(page, "Secrets");
  const input = page.getByLabel("New API key for fake");
  await input.fill(KEY);
  await input.press("Enter");
  await expect.poll(() => page.locator(".secret[data-name=fake] .secret-status").innerText()).toBe("Stored in the keyring");

  await page.getByRole("link", { name: "tessarune" }).click();
  await w.fake.push({ content: ["Key received."] });
  await send(page, "Say something");
  await waitText(page, "Key received.");
  const calls = (await w.fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  expect(calls.at(-1)!.authorization).toBe(`Bearer ${KEY}`);

  await page.close();
  expect(traffic.aside.map((b) => JSON.parse(b))).toEqual([{ value: KEY }]);
  expect((await traffic.texts()).filter((t) => t.includes(KEY))).toEqual([]);
  expect(errors).toEqual([]);
});

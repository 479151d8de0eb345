import type { Page } from "playwright-core";
import { expect, it } from "vitest";
import { until } from "./harness";
import { send, waitReady, waitText } from "./page";
import { openScreen, recordTraffic, screenshots } from "./screens";
import { useWorld } from "./world";

// A server with a keyring of its own and no provider key in its environment.
const w = useWorld({ keyring: true });

const KEY = "sk-e2e-key-for-the-next-call-0815";

const secretsURL = () => `${w.server.url}/v2/secrets/llm/fake`;
const startedAt = async () => (await (await fetch(`${w.server.url}/v2/health`)).json()).startedAt;

// The Authorization header of the latest model request ("" for none).
async function lastAuthorization(): Promise<string> {
  const calls = (await w.fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  return calls.at(-1)!.authorization;
}

// One turn in the open session, answered by the fake: the Authorization it carried.
async function turnCarries(page: Page, n: number): Promise<string> {
  await w.fake.push({ content: [`Answer ${n}.`] });
  await send(page, `Question ${n}`);
  await waitText(page, `Answer ${n}.`);
  await waitReady(page);
  return lastAuthorization();
}

// Stores a key on the Secrets screen and goes back to the session.
async function storeOnThePage(page: Page, key: string): Promise<void> {
  const back = page.url();
  await openScreen(page, "Secrets");
  const input = page.getByLabel("New API key for fake");
  await input.fill(key);
  await input.press("Enter");
  await expect.poll(() => page.locator(".secret[data-name=fake] .secret-status").innerText()).toBe("Stored in the keyring");
  await page.goto(back);
  await waitReady(page);
}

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
  expect(await lastAuthorization()).toBe(`Bearer ${KEY}`);

  await page.close();
  expect(traffic.aside.map((b) => JSON.parse(b))).toEqual([{ value: KEY }]);
  expect((await traffic.texts()).filter((t) => t.includes(KEY))).toEqual([]);
  expect(errors).toEqual([]);
});

it("starts on a notice of the missing key whose button leads to its Secrets row, and drops it once a key is stored", async () => {
  await fetch(secretsURL(), { method: "DELETE" });
  const { page, errors } = await w.open();
  const notices = page.getByRole("region", { name: "Before you start" });
  await notices.waitFor();
  const first = notices.locator("li").first();
  expect(await first.innerText()).toContain("Provider fake has no API key, so every message to its models fails with 401 Unauthorized.");
  await screenshots(page, "first-run");

  await first.getByRole("button", { name: "Add the key for fake" }).click();
  await page.getByRole("region", { name: "Secrets" }).waitFor();
  const input = page.getByLabel("New API key for fake");
  await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
  expect(page.url()).toMatch(/\/secrets#llm-fake$/);
  await input.fill("sk-from-the-first-run-notice");
  await input.press("Enter");
  await expect.poll(() => page.locator(".secret[data-name=fake] .secret-status").innerText()).toBe("Stored in the keyring");

  await page.getByRole("link", { name: "tessarune" }).click();
  await page.getByRole("heading", { name: "What should the agent do?" }).waitFor();
  // Read again on arrival: the server loaded the tree before the key, yet the notice is gone.
  await until("the notice to go", async () => (await page.locator(".start-notice.for-secret").count()) === 0);
  expect(errors).toEqual([]);
});

it("after a refused key, the next turns carry the key stored, replaced or removed through the page or the secret command, with no restart", async () => {
  await fetch(secretsURL(), { method: "DELETE" });
  const since = await startedAt();
  const { page, errors } = await w.open();

  // The first message goes out without a key and meets a 401, whose text says where the key goes.
  await w.fake.pushError(401, "Incorrect API key provided", "invalid_request_error");
  await send(page, "Question 0");
  const refused = page.locator(".turn-outcome.error");
  await refused.waitFor();
  expect(await lastAuthorization()).toBe("");
  const text = await refused.innerText();
  expect(text).toContain("The provider refused the API key.");
  expect(text).toContain("What to do: the key of provider fake is missing, wrong or not authorized for this model");
  for (const where of ["the Secrets screen", "LLM_FAKE_API_KEY", "`tessarune secret set llm fake`"]) expect(text).toContain(where);
  expect(text).not.toContain("api_key");
  await screenshots(page, "refused-key");

  // Its link leads to the provider's row; Retry sends the same message with the key just stored.
  await refused.getByRole("link", { name: "Open the key of fake on the Secrets screen" }).click();
  await page.getByRole("region", { name: "Secrets" }).waitFor();
  await page.getByLabel("New API key for fake").fill("sk-page-1");
  await page.getByLabel("New API key for fake").press("Enter");
  await expect.poll(() => page.locator(".secret[data-name=fake] .secret-status").innerText()).toBe("Stored in the keyring");
  await page.goBack();
  await w.fake.push({ content: ["Answer after the key."] });
  await page.locator(".turn-outcome.error").getByRole("button", { name: "Retry" }).click();
  await waitText(page, "Answer after the key.");
  await waitReady(page);
  expect(await lastAuthorization()).toBe("Bearer sk-page-1");
  expect((await w.fake.chatMessages((await w.fake.requests()).filter((r) => r.path.endsWith("/chat/completions")).length - 1)).filter((m) => m.role === "user").at(-1)!.content).toBe("Question 0");

  await storeOnThePage(page, "sk-page-2");
  expect(await turnCarries(page, 1)).toBe("Bearer sk-page-2");

  await openScreen(page, "Secrets");
  await page.getByRole("button", { name: "Delete the stored API key of fake" }).click();
  await page.getByRole("dialog", { name: "Delete secret" }).getByRole("button", { name: "Delete" }).click();
  await expect.poll(() => page.locator(".secret[data-name=fake] .secret-status").innerText()).toBe("Not set");
  await page.goBack();
  await waitReady(page);
  expect(await turnCarries(page, 2)).toBe("");

  // Another process writes the keyring: nothing tells the server, which reads it again for the turn.
  const set = await w.server.secret(["set", "llm", "fake"], "sk-from-the-terminal\n");
  expect(set).toMatchObject({ code: 0, stdout: "stored llm:fake\nin force: keyring:llm:fake\n" });
  expect(await turnCarries(page, 3)).toBe("Bearer sk-from-the-terminal");
  const removed = await w.server.secret(["remove", "llm", "fake"]);
  expect(removed).toMatchObject({ code: 0, stdout: "removed llm:fake\n" });
  expect(await turnCarries(page, 4)).toBe("");

  expect(await startedAt()).toBe(since);
  expect(errors).toEqual([]);
});

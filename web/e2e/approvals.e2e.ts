import { readdirSync } from "node:fs";
import { basename } from "node:path";
import type { Locator, Page } from "playwright-core";
import { expect, it } from "vitest";
import { screenshot, until } from "./harness";
import { exchange, send, sessionId, waitReady, waitText } from "./page";
import { useWorld } from "./world";

const w = useWorld();

// Has the model ask for a shell command and waits for the page to ask the user about it.
async function askFor(page: Page, callId: string, command: string, message: string): Promise<Locator> {
  await w.fake.push({ tool_calls: [{ id: callId, name: "execute", arguments: JSON.stringify({ command }) }] });
  await send(page, message);
  const card = page.locator(".approval");
  await card.waitFor();
  return card;
}

// The tool message the model was sent for a call, from the fake's record of requests.
async function toolResultSent(callId: string): Promise<string> {
  return until(`the result of ${callId} in a model request`, async () => {
    for (const r of await w.fake.requests()) {
      const msgs = JSON.parse(r.body).messages ?? [];
      const m = msgs.find((x: { role: string; tool_call_id?: string }) => x.role === "tool" && x.tool_call_id === callId);
      if (m) return typeof m.content === "string" ? m.content : JSON.stringify(m.content);
    }
    return undefined;
  });
}

it("runs a real shell command once it is approved", async () => {
  const { page } = await w.open();
  const card = await askFor(page, "call_ok", "echo sum-$((20+22))", "Run the sum");
  expect(await card.innerText()).toContain("execute");
  // The card leads with the command; the JSON waits behind a disclosure.
  expect(await card.getByLabel("Command").innerText()).toBe("echo sum-$((20+22))");
  expect(await card.locator("details.call-json").getAttribute("open")).toBeNull();
  expect(await page.locator(".composer-status").innerText()).toContain("Waiting for your answer");
  // The waiting call's row says the same.
  const row = page.locator('.tool-call[data-call-id="call_ok"]');
  expect(await row.locator(".tool-state").innerText()).toBe("waiting for approval");
  expect(await row.locator(".tool-line").innerText()).toBe("$ echo sum-$((20+22))");
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `approval-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: "light" });

  await w.fake.push({ content: ["The shell printed sum-42."] });
  await card.getByRole("button", { name: "Approve" }).click();
  await waitText(page, "The shell printed sum-42.");
  await waitReady(page);
  // The shell really ran: it did the arithmetic.
  expect(await toolResultSent("call_ok")).toContain("sum-42");
  const call = page.locator('.tool-call[data-call-id="call_ok"]');
  await call.locator("summary").click();
  expect(await call.innerText()).toContain("sum-42");
});

it("sends the reason of a denial to the model and runs nothing", async () => {
  const { page } = await w.open();
  const card = await askFor(page, "call_no", "echo must-not-run > ran.txt", "Run the other command");
  await w.fake.push({ content: ["Understood, I will not run it."] });
  await card.getByRole("textbox", { name: "Reason for denying" }).fill("not on this machine");
  await card.getByRole("button", { name: "Deny" }).click();
  await waitText(page, "Understood, I will not run it.");
  await waitReady(page);
  const sent = await toolResultSent("call_no");
  expect(sent).toContain("not on this machine");
  expect(sent).not.toContain("must-not-run\n");
  // Nothing wrote the file anywhere in the server's tree.
  const written = readdirSync(w.server.root, { recursive: true }).map(String);
  expect(written.filter((f) => basename(f) === "ran.txt")).toEqual([]);
  // Labelled as what happened, with the reason, never "done".
  const state = page.locator('.tool-call[data-call-id="call_no"] .tool-state');
  expect(await state.innerText()).toBe("denied: not on this machine");
  expect(await state.getAttribute("class")).toBe("tool-state denied");
  expect(await page.locator(".approval").count()).toBe(0);
  await page.reload();
  await waitText(page, "Understood, I will not run it.");
  expect(await state.innerText()).toBe("denied: not on this machine");
});

it("switches the header to full authorization only once confirmed, and then runs a command without asking", async () => {
  const { page } = await w.open();
  await exchange(page, w.fake, "Get ready", "ready");
  const id = sessionId(page);
  const mode = page.locator(".session-header").getByLabel("Authorization");
  const stored = async () => (await (await fetch(`${w.server.url}/v2/sessions/${id}`)).json()).authorizationMode;

  // Cancelling the consent leaves the session as it was.
  await mode.selectOption("full");
  const consent = page.getByRole("dialog", { name: "Full authorization" });
  await consent.getByRole("button", { name: "Cancel" }).click();
  await expect.poll(() => mode.inputValue()).toBe("default");
  expect(await stored()).toBe("default");

  await mode.selectOption("full");
  await consent.getByRole("checkbox").check();
  await consent.getByRole("button", { name: "Allow everything" }).click();
  await expect.poll(stored).toBe("full");

  await w.fake.push({ tool_calls: [{ id: "call_full", name: "execute", arguments: JSON.stringify({ command: "echo full-$((6*7))" }) }] });
  await exchange(page, w.fake, "Run it without asking", "It printed full-42.");
  expect(await toolResultSent("call_full")).toContain("full-42");
  expect(await page.locator(".approval").count()).toBe(0);
});

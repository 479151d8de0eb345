import { expect, it } from "vitest";
import { openScreen, screenshots } from "./screens";
import { useWorld } from "./world";

const w = useWorld();

it("shows each agent's model and tools, and why a tool does not reach it", async () => {
  const { page, errors } = await w.open();
  await openScreen(page, "Agents and tools");
  const config = page.getByRole("region", { name: "Configuration" });
  await config.waitFor();
  const cfg = await (await fetch(`${w.server.url}/v2/config`)).json();
  expect(await config.innerText()).toContain(cfg.version);
  expect(await config.innerText()).toMatch(/Hot reload\s+on/);

  const agent = page.getByRole("region", { name: "Agent main" });
  expect(await agent.innerText()).toContain("fake/m");
  const declared = agent.getByRole("table", { name: "Declared tools of main" });
  expect(await declared.locator("tbody tr").allInnerTexts()).toEqual(expect.arrayContaining([expect.stringMatching(/^execute\s/)]));

  // A tool the server knows but the agent's tools: list leaves out is blocked, with the reason.
  const detail = await (await fetch(`${w.server.url}/v2/agents/main`)).json();
  const blocked = detail.effectiveTools.find((t: { reason?: string }) => t.reason === "tools");
  expect(blocked).toBeDefined();
  await agent.getByText(/^Other tools/).click();
  const row = agent.getByRole("table", { name: "Other tools of main" }).locator("tr", { has: page.locator(`code:text-is("${blocked.name}")`) });
  expect(await row.innerText()).toContain("Blocked: the agent's tools: list does not name it");
  await screenshots(page, "agents");
  expect(errors).toEqual([]);
});

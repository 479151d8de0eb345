import { dirname } from "node:path";
import { expect, it } from "vitest";
import { need, until } from "./harness";
import { exchange } from "./page";
import { openScreen, screenshots } from "./screens";
import { useWorld } from "./world";

const agent = (description: string, mcps: string) => `---
description: ${description}
model: fake/m
max_iterations: 8
tools: [execute, read_file, ls]
mcps: [${mcps}]
---
You are an agent of the browser tests.
`;

// Two agents: main mounts the scripted MCP server "notes", helper does not.
const w = useWorld({
  binDirs: [dirname(need("FAKE_MCP_BIN"))],
  files: {
    "agents/main.md": agent("The test agent", "notes"),
    "agents/helper.md": agent("A helper that reads no notes at all", ""),
    "mcps/notes.yaml": 'transport: stdio\ncommand: fake_mcp_server\nargs: ["--tools=echo,fail"]\n',
  },
});

it("shows each agent's model and tools, and why a tool does not reach it", async () => {
  const { page, errors } = await w.open();
  await openScreen(page, "Agents and tools");
  const config = page.getByRole("region", { name: "Configuration" });
  await config.waitFor();
  const cfg = await (await fetch(`${w.server.url}/v2/config`)).json();
  expect(await config.innerText()).toContain(cfg.version);
  expect(await config.innerText()).toMatch(/Hot reload\s+on/);
  expect(await config.innerText()).toMatch(/MCP servers\s+notes/);

  const main = page.getByRole("region", { name: "Agent main" });
  expect(await main.innerText()).toContain("fake/m");
  const declared = main.getByRole("table", { name: "Declared tools of main" });
  expect(await declared.locator("tbody tr").allInnerTexts()).toEqual(expect.arrayContaining([expect.stringMatching(/^execute\s/)]));

  // A tool the server knows but the agent's tools: list leaves out is blocked, with the reason.
  const detail = await (await fetch(`${w.server.url}/v2/agents/main`)).json();
  const blocked = detail.effectiveTools.find((t: { reason?: string }) => t.reason === "tools");
  expect(blocked).toBeDefined();
  await main.getByText(/^Other tools/).click();
  const row = main.getByRole("table", { name: "Other tools of main" }).locator("tr", { has: page.locator(`code:text-is("${blocked.name}")`) });
  expect(await row.innerText()).toContain("Blocked: the agent's tools: list does not name it");
  await screenshots(page, "agents");
  expect(errors).toEqual([]);
});

it("shows the MCP servers each agent mounts with their state and their tools' verdicts", async () => {
  const servers = async (agent: string) => (await (await fetch(`${w.server.url}/v2/mcps?agent=${agent}`)).json()).servers;
  // The scripted server starts with the tree; wait until it is up before looking.
  await until("the notes server to be ready", async () => (await servers("main"))[0]?.status === "ready");
  const { page } = await w.open();
  await openScreen(page, "Agents and tools");
  const main = page.getByRole("region", { name: "Agent main" }).locator(".mcps");
  const helper = page.getByRole("region", { name: "Agent helper" }).locator(".mcps");

  const mainText = await main.innerText();
  expect(mainText).toMatch(/notes \(stdio\)\s+ready/);
  expect(mainText).toContain("mcp__notes__echo available");
  expect(mainText).toContain("mcp__notes__fail available");

  const forHelper = await servers("helper");
  expect(forHelper.map((s: { name: string; status: string }) => [s.name, s.status])).toEqual([["notes", "unused"]]);
  const helperText = await helper.innerText();
  expect(helperText).toMatch(/notes \(stdio\)\s+unused/);
  for (const t of forHelper[0].tools) expect(helperText).toContain(`${t.exposedName} ${t.status}`);
  await helper.scrollIntoViewIfNeeded();
  await screenshots(page, "agents-mcp");
});

it("names exactly the tools the model was offered at the agent's last run", async () => {
  const servers = async () => (await (await fetch(`${w.server.url}/v2/mcps?agent=main`)).json()).servers;
  await until("the notes server to be ready", async () => (await servers())[0]?.status === "ready");
  const { page } = await w.open();
  await exchange(page, w.fake, "Which tools do you have?", "Some.");
  const calls = (await w.fake.requests()).filter((r) => r.path.endsWith("/chat/completions"));
  const sent: string[] = (JSON.parse(calls.at(-1)!.body).tools ?? []).map((t: { function: { name: string } }) => t.function.name).sort();
  expect(sent.length).toBeGreaterThan(0);

  await openScreen(page, "Agents and tools");
  const main = page.getByRole("region", { name: "Agent main" });
  const offered = main.locator("dt", { hasText: "Offered to the model at its last run" }).locator("xpath=following-sibling::dd[1]");
  expect((await offered.innerText()).split(", ").sort()).toEqual(sent);
  // The helper has not run: nothing is claimed for it.
  const helper = page.getByRole("region", { name: "Agent helper" });
  expect(await helper.locator("dt", { hasText: "Offered to the model" }).locator("xpath=following-sibling::dd[1]").innerText()).toBe("the agent has not run yet");
});

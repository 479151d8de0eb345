// What the server runs: the loaded configuration with its notices and reload state, each agent with
// its model, its tools and why a tool does not reach it, and the MCP servers it mounts.
import { manage } from "../api/manage";
import type { AgentDetail, ConfigView, McpServerView, ToolVerdict } from "../api/manage-types";
import { offeredTools, reasonText, splitTools, toolStatus } from "../manage/tools";
import { h } from "../ui/dom";
import { type Page, screen } from "./page";

interface AgentFacts {
  detail: AgentDetail;
  servers: McpServerView[] | string;
}

export class InspectPage implements Page {
  readonly el: HTMLElement;
  private readonly body = h("div", { class: "inspect" });

  // target: "mcps-<agent>" brings that agent's MCP servers into view (the /mcps command).
  constructor(private target = "") {
    this.el = screen("Agents and tools", [], this.body);
  }

  async load(): Promise<void> {
    const cfg = await manage.config();
    const agents = await Promise.all(cfg.agents.map((a) => this.factsOf(a.id)));
    this.body.replaceChildren(configView(cfg), ...agents.map((a) => agentView(a, a.detail.id === cfg.defaultAgent)));
    const heading = this.target ? this.body.querySelector<HTMLElement>(`#${CSS.escape(this.target)}`) : null;
    this.target = "";
    if (heading) {
      heading.scrollIntoView({ block: "start" });
      heading.focus();
    }
  }

  private async factsOf(id: string): Promise<AgentFacts> {
    const [detail, mcps] = await Promise.all([manage.agent(id), manage.mcps(id).then((r) => r.servers, (err: Error) => err.message)]);
    return { detail, servers: mcps };
  }
}

function facts(rows: [string, string][]): HTMLElement {
  return h("dl", { class: "facts" }, ...rows.flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

function configView(c: ConfigView): HTMLElement {
  const s = c.server;
  const reload = s.watchEnabled ? `on: file changes apply by themselves (debounce ${s.watchDebounce})` : "off: changes apply after a restart";
  const notices = c.deferred.length
    ? h("ul", { class: "notices", "aria-label": "Notices" }, ...c.deferred.map((d) => h("li", { class: "notice info" }, d)))
    : h("p", { class: "muted" }, "No notices: everything in the tree loaded.");
  const providers = c.providers.map((p) =>
    h("li", {}, h("strong", {}, p.id), ` ${p.baseUrl || "(default address)"} · `, p.hasApiKey ? `key from ${p.keySource || "the configuration"}` : "no key", ` · models: ${p.models.map((m) => m.id).join(", ") || "none"}`),
  );
  return h(
    "section",
    { class: "card", "aria-label": "Configuration" },
    h("h2", {}, "Configuration"),
    facts([
      ["Version", c.version],
      ["Hot reload", reload],
      ["Default agent", c.defaultAgent],
      ["Start timeout", s.startTimeout],
      ["Retries", String(s.maxRetries)],
      ["Sub-agent depth", String(s.maxDepth)],
      ["Log level", s.logLevel || "not reported"],
      ["Run without asking", c.policy.allow.join(", ") || "nothing"],
      ["MCP servers", c.mcpServers.map((m) => (m.transport ? `${m.name} (${m.transport})` : m.name)).join(", ") || "none"],
      ["Skills", c.skills.map((k) => k.name).join(", ") || "none"],
    ]),
    h("h3", {}, "Notices"),
    notices,
    h("h3", {}, "Providers"),
    providers.length ? h("ul", { class: "plain" }, ...providers) : h("p", { class: "muted" }, "No providers are declared."),
  );
}

function offeredText(d: AgentDetail): string {
  const offered = offeredTools(d);
  if (offered === undefined) return "the agent has not run yet";
  return offered.join(", ") || "no tools";
}

function toolRow(name: string, v: ToolVerdict | undefined): HTMLElement {
  const st = v ? toolStatus(v) : { text: "The server gave no verdict for it", blocked: true };
  return h("tr", { class: st.blocked ? "blocked" : undefined }, h("td", {}, h("code", {}, name)), h("td", {}, v?.tier ?? ""), h("td", {}, st.text));
}

function toolTable(label: string, rows: HTMLElement[]): HTMLElement {
  return h("table", { class: "tools", "aria-label": label }, h("thead", {}, h("tr", {}, h("th", {}, "Tool"), h("th", {}, "Tier"), h("th", {}, "Verdict"))), h("tbody", {}, ...rows));
}

function agentView(a: AgentFacts, isDefault: boolean): HTMLElement {
  const d = a.detail;
  const m = d.model;
  const model = m.provider ? `${m.provider}/${m.model}` : "no usable model reference";
  const split = splitTools(d.tools, d.effectiveTools ?? []);
  const description = d.description ? h("p", {}, d.description) : h("p", { class: "muted" }, "No description.");
  const duplicates = d.descriptionDuplicates?.length ? h("p", { class: "notice info" }, `Its description is too close to that of ${d.descriptionDuplicates.join(", ")}.`) : null;
  return h(
    "section",
    { class: "card agent", "aria-label": `Agent ${d.id}`, "data-agent": d.id },
    h("h2", {}, d.id, isDefault ? h("span", { class: "badge" }, "default") : null),
    description,
    duplicates,
    facts([
      ["Model", model],
      ["Reasoning", m.reasoning || "none"],
      ["Context window", m.contextWindow ? m.contextWindow.toLocaleString() : "unknown"],
      ["Compacts at", d.summarizeAt ? d.summarizeAt.toLocaleString() : "not set"],
      ["Iterations", d.maxIterations ? String(d.maxIterations) : "default"],
      ["Sub-agents", d.subagents.join(", ") || "none"],
      ["Skills", d.skills.join(", ") || "none"],
      ["Offered to the model at its last run", offeredText(d)],
    ]),
    h("h3", {}, "Declared tools"),
    split.declared.length ? toolTable(`Declared tools of ${d.id}`, split.declared.map((t) => toolRow(t.name, t.verdict))) : h("p", { class: "muted" }, "It declares no tools."),
    h("details", {}, h("summary", {}, `Other tools (${split.others.length})`), toolTable(`Other tools of ${d.id}`, split.others.map((t) => toolRow(t.name, t)))),
    h("h3", { id: `mcps-${d.id}`, tabindex: "-1" }, "MCP servers"),
    mcpView(a.servers),
  );
}

function mcpView(servers: McpServerView[] | string): HTMLElement {
  if (typeof servers === "string") return h("p", { class: "notice error" }, servers);
  if (servers.length === 0) return h("p", { class: "muted" }, "No MCP servers are declared.");
  return h(
    "ul",
    { class: "plain mcps" },
    ...servers.map((s) =>
      h(
        "li",
        {},
        h("strong", {}, s.name),
        s.transport ? ` (${s.transport}) ` : " ",
        h("span", { class: `badge ${s.status}` }, s.status),
        s.error ? h("span", { class: "warning" }, ` ${s.error}`) : null,
        s.tools.length ? h("ul", { class: "plain" }, ...s.tools.map((t) => h("li", {}, h("code", {}, t.exposedName), ` ${t.status}${t.reason ? `: ${reasonText(t.reason)}` : ""}`))) : null,
      ),
    ),
  );
}

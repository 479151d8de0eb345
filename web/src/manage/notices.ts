// What the start screen tells a user before the first message: the configuration's deferred notices,
// a missing provider key first, each secret with the Secrets row it is stored in.
import type { SecretGroup, SecretGroupId } from "../api/manage-types";

export interface StartNotice {
  text: string;
  // The server's own words, when the text is the page's.
  detail: string;
  // The Secrets row that mends it.
  secret?: { group: SecretGroupId; name: string };
}

const PROVIDER_KEY = /^llm\/([a-z0-9_]+)\.yaml: no key for this provider: /;
const MCP_SECRET = /^mcps\/([a-z0-9_]+)\.yaml: (env|headers) (\S+) refers to a secret that is not there: /;

const keyText = (name: string) => `Provider ${name} has no API key, so every message to its models fails with 401 Unauthorized.`;

// The id of a Secrets row, as the address of the Secrets screen names it after "#".
export function secretAnchor(group: SecretGroupId, name: string): string {
  return `${group}-${name}`;
}

// groups: the secrets' status now, when it could be read. A notice the load gave about a key that is
// in force now (stored since, by the page or by `tessarune secret`) is left out; a provider whose key
// is gone since the load gets one.
export function startNotices(deferred: string[], groups: SecretGroup[] | undefined): StartNotice[] {
  const inForce = (group: SecretGroupId, name: string) => {
    const item = groups?.find((g) => g.id === group)?.items.find((i) => i.name === name);
    return item !== undefined && item.effective !== "none";
  };
  const keys: StartNotice[] = [];
  const tokens: StartNotice[] = [];
  const others: StartNotice[] = [];
  const keyless = new Set<string>();
  for (const line of deferred) {
    const key = PROVIDER_KEY.exec(line);
    if (key) {
      if (!inForce("llm", key[1])) {
        keyless.add(key[1]);
        keys.push({ text: keyText(key[1]), detail: line, secret: { group: "llm", name: key[1] } });
      }
      continue;
    }
    const token = MCP_SECRET.exec(line);
    if (token) {
      if (!inForce("mcp", token[1])) {
        const text = `MCP server ${token[1]} is missing a secret: its ${token[2]} entry ${token[3]} is left out when it starts.`;
        tokens.push({ text, detail: line, secret: { group: "mcp", name: token[1] } });
      }
      continue;
    }
    others.push({ text: line, detail: "" });
  }
  for (const item of groups?.find((g) => g.id === "llm")?.items ?? []) {
    if (item.effective === "none" && !keyless.has(item.name)) keys.push({ text: keyText(item.name), detail: "", secret: { group: "llm", name: item.name } });
  }
  return [...keys, ...tokens, ...others];
}

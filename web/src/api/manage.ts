// The routes of the projects, settings, secrets and introspection screens.
import { request } from "./http";
import type {
  AgentDetail,
  ConfigView,
  Diagnostics,
  McpServerView,
  PickResult,
  SecretDeleteResult,
  SecretGroup,
  SecretGroupId,
  SecretItem,
  SettingsItem,
  SettingsManifest,
  SettingsWriteResult,
} from "./manage-types";
import type { ProjectView } from "./types";

const itemPath = (path: string) => `/v2/settings/item?${new URLSearchParams({ path })}`;
const secretPath = (group: SecretGroupId, name?: string) =>
  `/v2/secrets/${encodeURIComponent(group)}${name === undefined ? "" : `/${encodeURIComponent(name)}`}`;

export interface ProjectPatch {
  name?: string;
  root?: string;
  order?: number;
}

export const manage = {
  pickDirectory: (start = "") => request<PickResult>("POST", "/v2/fs/pick-directory", { start }),
  createProject: (root: string, name = "") => request<ProjectView>("POST", "/v2/projects", { name, root }),
  updateProject: (id: string, patch: ProjectPatch) => request<ProjectView>("PATCH", `/v2/projects/${encodeURIComponent(id)}`, patch),
  deleteProject: (id: string) => request<{ id: string }>("DELETE", `/v2/projects/${encodeURIComponent(id)}`),

  settings: () => request<SettingsManifest>("GET", "/v2/settings"),
  readSetting: (path: string) => request<SettingsItem>("GET", itemPath(path)),
  saveSetting: (path: string, content: string, baseRevision: string) =>
    request<SettingsWriteResult>("PUT", "/v2/settings/item", { path, content, baseRevision }),
  deleteSetting: (path: string) => request<SettingsWriteResult>("DELETE", itemPath(path)),
  validateSetting: (path: string, content: string) => request<Diagnostics>("POST", "/v2/settings/validate", { path, content }),

  secrets: () => request<{ groups: SecretGroup[] }>("GET", "/v2/secrets").then((r) => r.groups),
  storeSecret: (group: SecretGroupId, name: string, value: string) =>
    request<SecretItem & { group: SecretGroupId }>("PUT", secretPath(group, name), { value }),
  deleteSecret: (group: SecretGroupId, name: string) => request<SecretDeleteResult>("DELETE", secretPath(group, name)),
  deleteSecretGroup: (group: SecretGroupId) => request<SecretDeleteResult>("DELETE", secretPath(group)),

  config: () => request<ConfigView>("GET", "/v2/config"),
  agent: (id: string) => request<AgentDetail>("GET", `/v2/agents/${encodeURIComponent(id)}`),
  mcps: (agent: string) => request<{ agent: string; servers: McpServerView[] }>("GET", `/v2/mcps?${new URLSearchParams({ agent })}`),
};

// The JSON of the settings, secrets, folder chooser and introspection routes, as far as the page
// reads it.

export interface SettingsCategory {
  id: string;
  editable: boolean;
  hot: boolean;
  note?: string;
}

export interface SettingsEntry {
  path: string;
  exists: boolean;
  hot: boolean;
  revision?: string;
}

export interface SettingsManifest {
  categories: SettingsCategory[];
  items: SettingsEntry[];
  // Keyed by section id (the skeleton of a new file) or by file path (a template of that file).
  templates: Record<string, string>;
  modelRefs: string[];
  reasoningLevels: Record<string, string[]>;
  configVersion: string;
}

export interface SettingsItem {
  path: string;
  content: string;
  exists: boolean;
  revision?: string;
  hot: boolean;
}

export interface SettingsWriteResult {
  path: string;
  revision: string;
  configVersion: string;
  applied: boolean;
  requiresRestart?: boolean;
  note?: string;
}

export interface Issue {
  path?: string;
  line: number;
  severity: string;
  message: string;
}

export interface Diagnostics {
  ok: boolean;
  issues: Issue[];
  configVersion: string;
}

export type SecretGroupId = "llm" | "mcp";

export interface SecretItem {
  name: string;
  stored: boolean;
  source: string;
  effective: string;
  shadowed: boolean;
  envVar: string;
}

export interface SecretGroup {
  id: SecretGroupId;
  label: string;
  items: SecretItem[];
}

export interface SecretDeleteResult {
  group: SecretGroupId;
  name?: string;
  deleted: number;
}

export interface PickResult {
  path: string;
  picked: boolean;
}

export interface ToolVerdict {
  name: string;
  tier: string;
  reason?: string;
  present: boolean;
  observedKnown: boolean;
}

export interface ModelView {
  provider: string;
  model: string;
  reasoning: string;
  reasoningAvailable: string[] | null;
  reasoningDefault: string;
  contextWindow: number;
}

export interface AgentDetail {
  id: string;
  description?: string;
  model: ModelView;
  maxIterations: number;
  subagents: string[];
  tools: string[];
  skills: string[];
  effectiveTools?: ToolVerdict[];
  runtimeTools?: string[];
  runtimeToolsKnown: boolean;
  descriptionDistinct: boolean;
  descriptionDuplicates?: string[];
  summarizeAt: number;
}

export interface McpToolView {
  name: string;
  exposedName: string;
  tier: string;
  status: string;
  reason?: string;
}

export interface McpServerView {
  name: string;
  transport: string;
  status: string;
  error: string;
  tools: McpToolView[];
}

export interface ProviderView {
  id: string;
  baseUrl: string;
  hasApiKey: boolean;
  keySource: string;
  models: { id: string; contextWindow: number; timeout?: string; reasoningLevels?: string[] }[];
}

export interface SkillView {
  name: string;
  description?: string;
  context?: string;
  agent?: string;
  model?: string;
}

export interface ConfigView {
  tools: ToolVerdict[] | null;
  policy: { defaultTier: string; allow: string[] };
  deferred: string[];
  defaultAgent: string;
  maxDepth: number;
  agents: AgentDetail[];
  version: string;
  providers: ProviderView[];
  skills: SkillView[];
  server: {
    startTimeout: string;
    maxRetries: number;
    maxDepth: number;
    watchEnabled: boolean;
    watchDebounce: string;
    logLevel: string;
  };
  mcpServers: { name: string; transport: string }[];
}

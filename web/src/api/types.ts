// The JSON the server answers with, as far as the page reads it.

export type ThreadState = "idle" | "running" | "waiting_approval";
export type AuthorizationMode = "default" | "trusted" | "full";

export interface ThreadMeta {
  threadId: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  messageCount: number;
  state: ThreadState;
  agentId: string;
  hasPendingApproval: boolean;
  projectId: string;
  authorizationMode: AuthorizationMode;
  authorizationConfirmed: boolean;
}

export interface PendingView {
  interruptId: string;
  reason: string;
  message?: string;
  toolCallId?: string;
  toolName?: string;
  arguments?: unknown;
  requestedByAgent?: string;
  subagentRunId?: string;
  createdAt?: string;
}

export interface ThreadDetail extends ThreadMeta {
  runId?: string;
  startedAt?: string;
  lastError?: { code: string; message: string; at: string };
  pendingApprovals?: PendingView[];
}

export interface Attachment {
  name: string;
  path: string;
  size: number;
  mime?: string;
}

export interface ToolCallView {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

export interface MessageView {
  id: string;
  role: "user" | "assistant" | "tool" | "developer";
  content: string;
  name?: string;
  toolCalls?: ToolCallView[];
  toolCallId?: string;
  metadata?: {
    createdAt?: string;
    reasoning?: string;
    reasoningMs?: number;
    model?: string;
    thinking?: string;
    compaction?: { superseded: number; savedTokens: number; at: string };
    attachments?: Attachment[];
    toolError?: string;
  };
}

export interface ContextUsageView {
  agent: string;
  provider?: string;
  model?: string;
  usedTokens: number;
  contextWindow: number;
  summarizeAt?: number;
  summarized?: number;
  updatedAt?: string;
}

export interface UsageView {
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
  reasoningTokens: number;
  cachedTokens: number;
  context?: Record<string, ContextUsageView>;
}

export interface MessagesView {
  threadId: string;
  state: ThreadState;
  messages: MessageView[];
  pendingApprovals?: PendingView[];
  usage?: UsageView;
}

export interface CommandView {
  name: string;
  description: string;
  kind: "action" | "prompt";
  action?: string;
  argumentHint?: string;
}

export interface ProjectView {
  id: string;
  name: string;
  root: string;
  order: number;
  sessionCount: number;
}

export interface ProjectList {
  items: ProjectView[];
  scope: { projectId: string; name: string; root: string } | null;
}

export interface AgentView {
  id: string;
  description?: string;
  model: { provider: string; model: string; contextWindow: number };
}

export interface AgentList {
  defaultAgent: string;
  agents: AgentView[];
}

export interface WorkspaceEntry {
  name: string;
  path: string;
  size: number;
  mime: string;
  modifiedAt: string;
}

export interface WorkspaceList {
  workspacePath: string;
  files: WorkspaceEntry[];
}

export interface UploadResult {
  files: Attachment[];
  workspacePath: string;
}

export interface CompactResult {
  threadId: string;
  superseded: number;
  savedTokens: number;
  usedTokens: number;
  at: string;
}

// One row of a session's run ledger.
export interface RunView {
  runId: string;
  state: "starting" | "running" | "waiting_approval" | "completed" | "failed" | "aborted" | "interrupted" | "unknown";
  kind: "query" | "resume" | "unknown";
  epoch: number;
  parentRunId?: string;
  startedAt: string;
  endedAt?: string;
  error?: { code: string; message: string };
}

export interface RunsView {
  items: RunView[];
  activeRunId?: string;
}

export interface HealthView {
  status: string;
  startedAt: string;
  uptimeSecs: number;
  configVersion?: string;
  deferred?: string[];
}

export interface AbortResult {
  threadId: string;
  aborted: boolean;
  reason?: string;
  runId?: string;
}

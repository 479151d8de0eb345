// One function per route the page uses.
import { errorOf, jsonOf, request, send } from "./http";
import type {
  AbortResult,
  AgentList,
  Attachment,
  AuthorizationMode,
  CommandView,
  CompactResult,
  HealthView,
  MessagesView,
  ProjectList,
  RunsView,
  ThreadDetail,
  ThreadMeta,
  UploadResult,
  WorkspaceList,
} from "./types";

const sessionPath = (id: string) => `/v2/sessions/${encodeURIComponent(id)}`;

export interface NewSession {
  agentId?: string;
  projectId?: string;
  authorizationMode?: AuthorizationMode;
  authorizationConfirmed?: boolean;
}

export const api = {
  health: () => request<HealthView>("GET", "/v2/health"),
  listSessions: () => request<{ items: ThreadMeta[] }>("GET", "/v2/sessions").then((r) => r.items),
  createSession: (body: NewSession) => request<ThreadDetail>("POST", "/v2/sessions", body),
  getSession: (id: string) => request<ThreadDetail>("GET", sessionPath(id)),
  renameSession: (id: string, title: string) => request<ThreadDetail>("PATCH", sessionPath(id), { title }),
  deleteSession: (id: string) => request<{ deleted: boolean }>("DELETE", sessionPath(id)),
  switchAgent: (id: string, agentId: string) =>
    request<ThreadDetail>("PATCH", `${sessionPath(id)}/agent`, { agentId }),
  setAuthorization: (id: string, mode: AuthorizationMode, confirm: boolean) =>
    request<ThreadDetail>("PATCH", `${sessionPath(id)}/authorization`, { mode, confirm }),
  messages: (id: string) => request<MessagesView>("GET", `${sessionPath(id)}/messages`),
  runs: (id: string) => request<RunsView>("GET", `${sessionPath(id)}/runs`),
  abort: (id: string) => request<AbortResult>("POST", `${sessionPath(id)}/abort`),
  compact: (id: string) => request<CompactResult>("POST", `${sessionPath(id)}/compact`),
  listFiles: (id: string) => request<WorkspaceList>("GET", `${sessionPath(id)}/files`),
  deleteFile: (id: string, path: string) =>
    request<{ deleted: boolean }>("DELETE", `${sessionPath(id)}/files?path=${encodeURIComponent(path)}`),
  commands: () => request<{ commands: CommandView[] }>("GET", "/v2/commands").then((r) => r.commands),
  projects: () => request<ProjectList>("GET", "/v2/projects"),
  agents: () => request<AgentList>("GET", "/v2/agents"),
  projectFiles: (q: string, projectId: string) => {
    const query = new URLSearchParams({ q, limit: "20" });
    if (projectId !== "") query.set("project", projectId);
    return request<{ files: { path: string }[]; truncated: boolean }>("GET", `/v2/project/files?${query}`);
  },

  async upload(id: string, files: File[]): Promise<UploadResult> {
    const form = new FormData();
    for (const f of files) form.append("files", f, f.name);
    return jsonOf<UploadResult>(await send(`${sessionPath(id)}/files`, { method: "POST", body: form }));
  },
};

// The address of a workspace file; max asks the server for a picture no larger than that edge.
export function rawFileURL(sessionId: string, path: string, max?: number): string {
  const query = new URLSearchParams({ path });
  if (max !== undefined) query.set("max", String(max));
  return `${sessionPath(sessionId)}/files/raw?${query}`;
}

export interface RunBody {
  threadId: string;
  runId?: string;
  query?: string;
  attachments?: Attachment[];
  resume?: { interruptId: string; payload: { approved: boolean; reason: string } }[];
}

// Starts, resumes or attaches to a run: the answer is the run's event stream.
export async function postRun(body: RunBody, signal: AbortSignal): Promise<Response> {
  const res = await send("/v2/run", {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "text/event-stream" },
    body: JSON.stringify(body),
    signal,
  });
  if (!res.ok) throw await errorOf(res);
  return res;
}

export function sessionEventsURL(id: string): string {
  return `${sessionPath(id)}/events`;
}

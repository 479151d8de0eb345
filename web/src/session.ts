// One open session: its conversation, the run stream it reads, its session event stream, and the
// parts of the page that show them. Closing it ends both streams; a run goes on without the page.
import { api, postRun, type RunBody, sessionEventsURL } from "./api/endpoints";
import { ApiError, messageOf } from "./api/http";
import type { AgentView, Attachment, AuthorizationMode, CommandView, RunView, ThreadDetail } from "./api/types";
import { Conversation, type RunKind } from "./chat/conversation";
import type { Resend } from "./chat/entries";
import { parseEvent } from "./chat/events";
import { readRun } from "./chat/run";
import { ApprovalsPanel, type Decision } from "./ui/approvals";
import { Composer } from "./ui/composer";
import { agentDialog, confirmFullMode, promptDialog } from "./ui/dialogs";
import { h } from "./ui/dom";
import { SessionHeader } from "./ui/header";
import { MessagesView } from "./ui/messages";
import { WorkspacePanel } from "./ui/workspace";

// What a session needs of the page around it.
export interface AppContext {
  agents(): AgentView[];
  commands(): CommandView[];
  online(): boolean;
  // Performs an action command the session does not handle itself.
  action(action: string, args: string): void;
  sessionsChanged(): void;
  error(err: unknown): void;
}

export class SessionController {
  readonly el: HTMLElement;
  private readonly conv = new Conversation();
  private readonly header: SessionHeader;
  private readonly messages: MessagesView;
  private readonly approvals: ApprovalsPanel;
  private readonly approvalError = h("div", { class: "approval-error", role: "alert", hidden: true });
  readonly composer: Composer;
  private readonly workspace: WorkspacePanel;
  private detail: ThreadDetail | undefined;
  private events: EventSource | undefined;
  private runAbort: AbortController | undefined;
  private closed = false;

  constructor(
    readonly id: string,
    private readonly app: AppContext,
  ) {
    this.header = new SessionHeader({
      rename: () => void this.rename(),
      switchAgent: (agentId) => void this.switchAgent(agentId),
      setMode: (mode) => void this.setMode(mode),
      compact: () => void this.compact(),
      toggleFiles: () => this.workspace.toggle(),
    });
    this.messages = new MessagesView(id, { resend: (r) => void this.resend(r) });
    this.approvals = new ApprovalsPanel((d) => this.resume(d));
    this.composer = new Composer({
      commands: () => app.commands(),
      findFiles: async (q) => (await api.projectFiles(q, this.detail?.projectId ?? "")).files.map((f) => f.path),
      send: (text, attachments) => this.send(text, attachments),
      action: (action, args) => this.action(action, args),
      stop: () => void this.stop(),
      upload: (files) => this.upload(files),
    });
    this.workspace = new WorkspacePanel(id, (err) => app.error(err), () => this.composer.pickFiles());
    this.el = h(
      "div",
      { class: "session" },
      h("div", { class: "session-main" }, this.header.el, this.messages.el, this.approvals.el, this.approvalError, this.composer.el),
      this.workspace.el,
    );
    this.conv.onChange(() => this.draw());
  }

  async open(): Promise<void> {
    this.listen();
    const [detail] = await Promise.all([api.getSession(this.id), this.reload()]);
    if (this.closed) return;
    this.detail = detail;
    this.drawHeader();
    if (detail.state === "running" && detail.runId) void this.attach(detail.runId);
  }

  // The session was changed from elsewhere on the page.
  async refreshDetail(): Promise<void> {
    try {
      this.detail = await api.getSession(this.id);
      this.drawHeader();
    } catch (err) {
      this.app.error(err);
    }
  }

  close(): void {
    this.closed = true;
    this.events?.close();
    this.runAbort?.abort();
  }

  // A message from the page around it (the first one of a new session).
  send(text: string, attachments: Attachment[]): Promise<boolean> {
    this.messages.followAgain();
    this.conv.addLocalUser(text, attachments);
    return this.run({ threadId: this.id, query: text, attachments });
  }

  private draw(): void {
    this.messages.show(this.conv.entries, this.conv.running, this.conv.running ? new Set() : this.conv.waitingCalls());
    this.approvals.show(this.conv.running ? [] : this.conv.pending);
    const agent = this.detail?.agentId ?? "";
    this.header.showContext(this.conv.context[agent] ?? Object.values(this.conv.context)[0]);
    this.composer.setState(
      !this.app.online() ? { kind: "offline" } : this.conv.running ? { kind: "running" } : this.conv.pending.length ? { kind: "approval" } : { kind: "ready" },
    );
  }

  // The page went on- or offline; back online, what happened meanwhile is read again.
  onlineChanged(online: boolean): void {
    this.draw();
    if (online && !this.runAbort) void this.resync();
  }

  private async resync(): Promise<void> {
    await Promise.all([this.reload(), this.refreshDetail()]);
    if (!this.closed && this.detail?.state === "running" && this.detail.runId) void this.attach(this.detail.runId);
  }

  private drawHeader(): void {
    if (!this.detail || this.closed) return;
    this.header.show(this.detail, this.app.agents());
    document.title = `${this.detail.title || "New Session"} · tessarune`;
  }

  // The stored history with the run rows; without the rows the history alone is shown.
  private async reload(): Promise<void> {
    try {
      const [view, runs] = await Promise.all([api.messages(this.id), api.runs(this.id).then((r) => r.items, (): RunView[] | undefined => undefined)]);
      if (!this.closed) this.conv.setHistory(view, runs);
    } catch (err) {
      this.app.error(err);
    }
  }

  // A failed turn's message, sent again as a new turn.
  private async resend(r: Resend): Promise<void> {
    if (this.conv.running || !this.app.online()) return;
    await this.send(r.text, r.attachments);
  }

  // Starts, resumes or attaches to a run and reads it to its end. False when the server refused it
  // before any stream began.
  private async run(body: RunBody): Promise<boolean> {
    const ctl = new AbortController();
    this.runAbort = ctl;
    this.approvalError.hidden = true;
    const kind: RunKind = body.query !== undefined ? "query" : body.resume ? "resume" : "attach";
    this.conv.beginRun(kind);
    let res: Response;
    try {
      res = await postRun(body, ctl.signal);
    } catch (err) {
      this.runAbort = undefined;
      this.conv.endRun();
      if (body.query !== undefined) this.conv.dropLocalUser();
      if (!ctl.signal.aborted) await this.refused(err, body);
      return false;
    }
    void this.read(res, ctl);
    this.app.sessionsChanged();
    return true;
  }

  private async read(res: Response, ctl: AbortController): Promise<void> {
    try {
      await readRun(res, (ev) => this.conv.apply(ev));
    } catch (err) {
      if (!ctl.signal.aborted) this.conv.notice("error", "The connection to the run was lost; the run goes on without it.");
    } finally {
      if (this.runAbort === ctl) this.runAbort = undefined;
      if (!ctl.signal.aborted) {
        this.conv.endRun();
        // A run still live (the stream broke off) is followed again.
        await this.resync();
        this.app.sessionsChanged();
      }
    }
  }

  private async refused(err: unknown, body: RunBody): Promise<void> {
    const code = err instanceof ApiError ? err.code : "";
    const message = messageOf(err);
    switch (code) {
      case "run_not_live":
        break;
      case "no_checkpoint":
        this.showApprovalError(`${message} Stop the session to discard the waiting calls.`, true);
        break;
      case "interrupt_mismatch":
      case "no_pending_interrupt":
        this.showApprovalError(`${message}. The list of waiting calls was read again.`, false);
        break;
      default:
        if (body.resume) this.showApprovalError(message, false);
        else this.conv.notice("error", message, code);
    }
    await this.reload();
  }

  private showApprovalError(text: string, offerStop: boolean): void {
    this.approvalError.replaceChildren(h("span", {}, text));
    if (offerStop) {
      const stop = h("button", { type: "button", class: "danger" }, "Stop");
      stop.addEventListener("click", () => void this.stop());
      this.approvalError.append(stop);
    }
    this.approvalError.hidden = false;
  }

  // Follows a live run; the page reads one run stream at a time, so its events land once.
  private async attach(runId: string): Promise<void> {
    if (!this.runAbort) await this.run({ threadId: this.id, runId });
  }

  private async resume(decisions: Decision[]): Promise<void> {
    await this.run({
      threadId: this.id,
      resume: decisions.map((d) => ({ interruptId: d.interruptId, payload: { approved: d.approved, reason: d.reason } })),
    });
  }

  // The session event stream: approvals raised or resolved elsewhere, and runs started by another
  // tab, which this page then follows.
  private listen(): void {
    const es = new EventSource(sessionEventsURL(this.id));
    this.events = es;
    es.onmessage = (msg) => {
      const ev = parseEvent(msg.data);
      if (!ev || ev.type !== "CUSTOM") return;
      if (ev.name === "run_started") {
        const runId = typeof ev.value.run_id === "string" ? ev.value.run_id : "";
        if (runId) void this.attach(runId);
        return;
      }
      this.conv.apply(ev);
    };
  }

  // The stopped run says so itself, on its stream and in its run row.
  private async stop(): Promise<void> {
    try {
      await api.abort(this.id);
      this.approvalError.hidden = true;
      await this.reload();
    } catch (err) {
      this.app.error(err);
    }
  }

  private async compact(): Promise<void> {
    try {
      const r = await api.compact(this.id);
      await this.reload();
      this.conv.notice("info", `Compacted: ${r.superseded} messages summarised, about ${r.savedTokens} tokens saved.`);
    } catch (err) {
      if (err instanceof ApiError && err.status === 400) this.conv.notice("info", err.message);
      else this.conv.notice("error", messageOf(err));
    }
  }

  private action(action: string, args: string): void {
    switch (action) {
      case "stop_run":
        void this.stop();
        return;
      case "compact":
        void this.compact();
        return;
      case "attach_files":
        this.composer.pickFiles();
        return;
      case "open_agents":
        if (args) void this.switchAgent(args);
        else void this.chooseAgent();
        return;
      case "open_mcps":
        this.app.action(action, this.detail?.agentId ?? "");
        return;
      default:
        this.app.action(action, args);
    }
  }

  private async upload(files: File[]): Promise<Attachment[]> {
    try {
      const r = await api.upload(this.id, files);
      if (this.workspace.visible) void this.workspace.refresh();
      return r.files;
    } catch (err) {
      this.app.error(err);
      return [];
    }
  }

  private async rename(): Promise<void> {
    const title = await promptDialog("Rename session", "Title", this.detail?.title ?? "", "Rename");
    if (title === undefined) return;
    await this.update(() => api.renameSession(this.id, title));
  }

  private async chooseAgent(): Promise<void> {
    const picked = await agentDialog(this.app.agents(), this.detail?.agentId ?? "");
    if (picked !== undefined && picked !== this.detail?.agentId) await this.switchAgent(picked);
  }

  private async switchAgent(agentId: string): Promise<void> {
    await this.update(() => api.switchAgent(this.id, agentId));
  }

  private async setMode(mode: AuthorizationMode): Promise<void> {
    let confirm = false;
    if (mode === "full" && !this.detail?.authorizationConfirmed) {
      confirm = await confirmFullMode();
      if (!confirm) {
        this.drawHeader();
        return;
      }
    }
    await this.update(() => api.setAuthorization(this.id, mode, confirm));
  }

  // A change of the session; on refusal the header goes back to what the server holds.
  private async update(change: () => Promise<ThreadDetail>): Promise<void> {
    try {
      this.detail = await change();
      this.app.sessionsChanged();
    } catch (err) {
      this.app.error(err);
    }
    this.drawHeader();
  }
}

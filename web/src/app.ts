// The page: the session list, the open session (or the start screen), the banner and the messages.
import { api } from "./api/endpoints";
import { messageOf } from "./api/http";
import { manage } from "./api/manage";
import type { AgentView, Attachment, CommandView, ProjectView, ThreadMeta } from "./api/types";
import { secretAnchor, type StartNotice, startNotices } from "./manage/notices";
import { InspectPage } from "./pages/inspect";
import type { Page, PageContext } from "./pages/page";
import { ProjectsPage } from "./pages/projects";
import { SecretsPage } from "./pages/secrets";
import { SettingsPage } from "./pages/settings";
import { chatPath, parseRoute, SCREENS, type Screen } from "./router";
import { type AppContext, SessionController } from "./session";
import { HealthBanner } from "./ui/banner";
import { Composer } from "./ui/composer";
import { confirmDialog, newSessionDialog, promptDialog } from "./ui/dialogs";
import { h } from "./ui/dom";
import { ALL_PROJECTS, NO_PROJECT, Sidebar } from "./ui/sidebar";
import { Toasts } from "./ui/toast";

// What the address names after "#"; a malformed escape names nothing.
function hashTarget(): string {
  try {
    return decodeURIComponent(location.hash.slice(1));
  } catch {
    return "";
  }
}

const SESSION_FIRST = "Create the session first (send a message or press New session), then attach files.";

export class App implements AppContext, PageContext {
  private readonly toasts = new Toasts();
  private readonly banner = new HealthBanner((online) => this.onlineChanged(online));
  private readonly sidebar: Sidebar;
  private readonly main = h("main", { class: "main" });
  // Below 760 px the sidebar folds behind this button.
  private readonly navToggle = h("button", { type: "button", class: "nav-toggle", "aria-label": "Sessions and screens", "aria-expanded": "false", "aria-controls": "sidebar" }, "☰");
  private readonly navBackdrop = h("div", { class: "nav-backdrop", hidden: true });
  private sessions: ThreadMeta[] = [];
  private projects: ProjectView[] = [];
  private scopeProject = "";
  private agentList: AgentView[] = [];
  private defaultAgent = "";
  private commandList: CommandView[] = [];
  private current: SessionController | undefined;
  private page: Page | undefined;

  constructor(private readonly root: HTMLElement) {
    this.sidebar = new Sidebar({
      newSession: () => void this.newSession(),
      open: (id) => this.navigate(chatPath(id)),
      rename: (s) => void this.renameSession(s),
      remove: (s) => void this.deleteSession(s),
      filterChanged: () => this.drawSidebar(),
    });
  }

  async start(): Promise<void> {
    const topbar = h("header", { class: "topbar" }, this.navToggle, h("a", { href: "/", "data-route": "", class: "topbar-brand" }, "tessarune"));
    this.root.replaceChildren(this.banner.el, topbar, h("div", { class: "app" }, this.sidebar.el, this.navBackdrop, this.main), this.toasts.el);
    this.navToggle.addEventListener("click", () => this.showNav(this.navToggle.getAttribute("aria-expanded") !== "true"));
    this.navBackdrop.addEventListener("click", () => this.showNav(false));
    document.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape" && this.navToggle.getAttribute("aria-expanded") === "true") this.showNav(false);
    });
    this.banner.start();
    window.addEventListener("popstate", () => void this.route());
    window.addEventListener("beforeunload", (ev) => {
      if (this.page?.hasDraft?.()) ev.preventDefault();
    });
    document.addEventListener("click", (ev) => {
      const a = (ev.target as Element).closest?.("a[data-route]");
      if (a instanceof HTMLAnchorElement && ev.button === 0 && !ev.metaKey && !ev.ctrlKey) {
        ev.preventDefault();
        this.navigate(a.pathname + a.hash);
      }
    });
    await Promise.all([this.loadLists(), this.sessionsChanged()]);
    // A server started for one project opens on that project's sessions.
    if (this.scopeProject) this.sidebar.pickProject(this.scopeProject);
    this.drawSidebar();
    await this.route();
  }

  // --- AppContext ---------------------------------------------------------------------------------
  agents(): AgentView[] {
    return this.agentList;
  }
  commands(): CommandView[] {
    return this.commandList;
  }
  online(): boolean {
    return this.banner.online;
  }
  error(err: unknown): void {
    this.toasts.error(err);
  }
  info(text: string): void {
    this.toasts.show(text, "info");
  }
  async projectsChanged(): Promise<void> {
    try {
      this.projects = (await api.projects()).items;
    } catch (err) {
      this.error(err);
    }
    this.drawSidebar();
  }
  // The action commands a session leaves to the page, and every one on the start screen. args: what
  // followed the command (for /mcps in a session, its agent).
  action(action: string, args = ""): void {
    switch (action) {
      case "new_thread":
        void this.quickSession();
        return;
      case "open_settings":
        this.navigate("/settings");
        return;
      case "open_mcps":
        this.navigate(`/inspect#mcps-${args || this.defaultAgent}`);
        return;
      case "open_agents":
        void this.newSession(args);
        return;
      case "stop_run":
        this.toasts.show("Nothing is running here.", "info");
        return;
      case "compact":
        this.toasts.show("There is no conversation to compact yet.", "info");
        return;
      case "attach_files":
        this.toasts.show(SESSION_FIRST, "info");
        return;
      default:
        this.toasts.show(`/${action} is not a command this page knows.`, "info");
    }
  }
  async sessionsChanged(): Promise<void> {
    try {
      this.sessions = await api.listSessions();
    } catch (err) {
      this.error(err);
    }
    this.drawSidebar();
  }

  // ------------------------------------------------------------------------------------------------
  private async loadLists(): Promise<void> {
    const [agents, projects, commands] = await Promise.allSettled([api.agents(), api.projects(), api.commands()]);
    if (agents.status === "fulfilled") {
      this.agentList = agents.value.agents;
      this.defaultAgent = agents.value.defaultAgent;
    }
    if (projects.status === "fulfilled") {
      this.projects = projects.value.items;
      this.scopeProject = projects.value.scope?.projectId ?? "";
    }
    if (commands.status === "fulfilled") this.commandList = commands.value;
    for (const r of [agents, projects, commands]) if (r.status === "rejected") this.error(r.reason);
  }

  private showNav(open: boolean): void {
    this.sidebar.el.classList.toggle("open", open);
    this.navBackdrop.hidden = !open;
    this.navToggle.setAttribute("aria-expanded", String(open));
    if (open) this.sidebar.el.querySelector<HTMLElement>("a, button")?.focus();
  }

  private drawSidebar(): void {
    this.sidebar.show(this.sessions, this.projects, this.current?.id);
  }

  // Leaving a screen with an unsaved draft asks first; everything else moves at once.
  private navigate(path: string): void {
    if (!this.page?.hasDraft?.()) return this.go(path);
    void confirmDialog("Leave this screen", "Your changes are not saved. Leave and discard them?", "Discard", true).then((ok) => ok && this.go(path));
  }

  private go(path: string): void {
    this.showNav(false);
    if (location.pathname + location.hash !== path) history.pushState(null, "", path);
    void this.route();
  }

  private async route(): Promise<void> {
    const r = parseRoute(location.pathname);
    if (r.name === "chat" && this.current?.id === r.id) return;
    this.current?.close();
    this.current = undefined;
    this.page = undefined;
    this.sidebar.showScreen(location.pathname);
    if (r.name === "home") {
      this.showHome();
    } else if (r.name !== "chat") {
      await this.showScreen(r.name);
    } else {
      const s = new SessionController(r.id, this);
      this.current = s;
      this.main.replaceChildren(s.el);
      this.drawSidebar();
      try {
        await s.open();
        s.composer.focus();
      } catch (err) {
        this.error(err);
        if (this.current === s) this.navigate("/");
      }
    }
    this.drawSidebar();
  }

  // A screen; the address after "#" names what it brings into view (a Secrets row, an agent's MCP
  // servers).
  private async showScreen(name: Screen): Promise<void> {
    const target = hashTarget();
    const pages: Record<Screen, () => Page> = {
      projects: () => new ProjectsPage(this),
      settings: () => new SettingsPage(this),
      secrets: () => new SecretsPage(this, target),
      inspect: () => new InspectPage(target),
    };
    const page = pages[name]();
    this.page = page;
    document.title = `${SCREENS.find((s) => s.name === name)!.label} · tessarune`;
    this.main.replaceChildren(page.el);
    try {
      await page.load();
    } catch (err) {
      page.el.append(h("p", { class: "notice error", role: "alert" }, messageOf(err)));
    }
  }

  // The start screen: its composer makes a session for the first message.
  private showHome(): void {
    document.title = "tessarune";
    const composer = new Composer({
      commands: () => this.commandList,
      findFiles: async (q) => (await api.projectFiles(q, this.filterProject())).files.map((f) => f.path),
      send: (text, attachments) => this.startWith(text, attachments),
      action: (action, args) => this.action(action, args),
      stop: () => {},
      upload: async () => {
        this.toasts.show(SESSION_FIRST, "info");
        return [];
      },
    });
    composer.setState(this.online() ? { kind: "ready" } : { kind: "offline" });
    const notices = h("section", { class: "start-notices", "aria-label": "Before you start", hidden: true });
    this.main.replaceChildren(
      h(
        "div",
        { class: "home" },
        h("div", { class: "welcome" }, h("h1", {}, "What should the agent do?"), h("p", { class: "muted" }, `Your message starts a new session with ${this.defaultAgent || "the default agent"}.`)),
        notices,
        composer.el,
      ),
    );
    composer.focus();
    void this.drawStartNotices(notices);
  }

  // The configuration's notices, read now: a key stored since the server loaded is no longer missing.
  private async drawStartNotices(el: HTMLElement): Promise<void> {
    const [health, secrets] = await Promise.allSettled([api.health(), manage.secrets()]);
    if (health.status !== "fulfilled" || !el.isConnected) return;
    const list = startNotices(health.value.deferred ?? [], secrets.status === "fulfilled" ? secrets.value : undefined);
    el.hidden = list.length === 0;
    el.replaceChildren(h("h2", {}, "Before you start"), h("ul", {}, ...list.map((n) => this.startNotice(n))));
  }

  private startNotice(n: StartNotice): HTMLElement {
    const li = h("li", { class: `start-notice${n.secret ? " for-secret" : ""}` }, h("p", {}, n.text));
    if (n.detail) li.append(h("p", { class: "muted small" }, n.detail));
    if (n.secret) {
      const { group, name } = n.secret;
      const go = h("button", { type: "button", class: "primary" }, group === "llm" ? `Add the key for ${name}` : `Add the token for ${name}`);
      go.addEventListener("click", () => this.navigate(`/secrets#${secretAnchor(group, name)}`));
      li.append(go);
    }
    return li;
  }

  private filterProject(): string {
    const f = this.sidebar.projectFilter;
    return f === ALL_PROJECTS || f === NO_PROJECT ? "" : f;
  }

  private async startWith(text: string, attachments: Attachment[]): Promise<boolean> {
    try {
      const s = await api.createSession({ projectId: this.filterProject() || undefined });
      this.navigate(chatPath(s.threadId));
      void this.sessionsChanged();
      return this.current ? this.current.send(text, attachments) : false;
    } catch (err) {
      this.error(err);
      return false;
    }
  }

  private async newSession(agentId = ""): Promise<void> {
    const choice = await newSessionDialog(this.agentList, agentId || this.defaultAgent, this.projects, this.filterProject());
    if (!choice) return;
    try {
      const s = await api.createSession({
        agentId: choice.agentId || undefined,
        projectId: choice.projectId || undefined,
        authorizationMode: choice.mode,
        authorizationConfirmed: choice.confirmed,
      });
      await this.sessionsChanged();
      this.navigate(chatPath(s.threadId));
    } catch (err) {
      this.error(err);
    }
  }

  // "/new": a session like the open one, at once.
  private async quickSession(): Promise<void> {
    const open = this.sessions.find((s) => s.threadId === this.current?.id);
    try {
      const s = await api.createSession({ agentId: open?.agentId || undefined, projectId: open?.projectId || this.filterProject() || undefined });
      await this.sessionsChanged();
      this.navigate(chatPath(s.threadId));
    } catch (err) {
      this.error(err);
    }
  }

  private async renameSession(s: ThreadMeta): Promise<void> {
    const title = await promptDialog("Rename session", "Title", s.title, "Rename");
    if (title === undefined) return;
    try {
      await api.renameSession(s.threadId, title);
      await this.sessionsChanged();
      if (this.current?.id === s.threadId) void this.current.refreshDetail();
    } catch (err) {
      this.error(err);
    }
  }

  private async deleteSession(s: ThreadMeta): Promise<void> {
    if (!(await confirmDialog("Delete session", `Delete “${s.title}” with its messages and files? This cannot be undone.`, "Delete", true))) return;
    try {
      await api.deleteSession(s.threadId);
      if (this.current?.id === s.threadId) this.navigate("/");
      await this.sessionsChanged();
    } catch (err) {
      this.error(err);
    }
  }

  private onlineChanged(online: boolean): void {
    this.current?.onlineChanged(online);
    if (online) {
      void this.sessionsChanged();
      if (this.commandList.length === 0) void this.loadLists();
    }
  }
}

// Where the user writes: Enter sends and Shift+Enter breaks the line; "/" completes the server's
// commands and "@" the project's files; picked or dropped files are uploaded at once and go with
// the next message. The line under it says why it cannot send when it cannot.
import type { Attachment, CommandView } from "../api/types";
import { CompletionList } from "./completion";
import { formatBytes, h } from "./dom";
import { insertMention, mentionAt } from "./mentions";

export interface ComposerHooks {
  commands(): CommandView[];
  findFiles(query: string): Promise<string[]>;
  // Sends a message; false keeps the text in the composer (the send failed).
  send(text: string, attachments: Attachment[]): Promise<boolean>;
  // An action command ("new_thread", "compact", ...) with what followed its name.
  action(action: string, args: string): void;
  stop(): void;
  upload(files: File[]): Promise<Attachment[]>;
}

export type ComposerState =
  | { kind: "ready" }
  | { kind: "running" }
  | { kind: "approval" }
  | { kind: "offline" }
  | { kind: "busy"; why: string };

const COMMAND = /^\/([A-Za-z0-9_-]+)(?:\s+([\s\S]*))?$/;

export class Composer {
  readonly el: HTMLFormElement;
  readonly input = h("textarea", { rows: 3, placeholder: "Message the agent — / for commands, @ for files", "aria-label": "Message" });
  private readonly list = new CompletionList();
  private readonly chips = h("div", { class: "chips" });
  private readonly status = h("div", { class: "composer-status", role: "status" });
  private readonly sendButton = h("button", { type: "submit", class: "primary" }, "Send");
  private readonly stopButton = h("button", { type: "button", class: "danger", hidden: true }, "Stop");
  private readonly fileInput = h("input", { type: "file", multiple: true, hidden: true });
  private attachments: Attachment[] = [];
  private state: ComposerState = { kind: "ready" };
  private uploading = 0;
  private mentionSeq = 0;

  constructor(private readonly hooks: ComposerHooks) {
    const attach = h("button", { type: "button", title: "Attach files (or drop them here)" }, "Attach");
    attach.addEventListener("click", () => this.pickFiles());
    this.fileInput.addEventListener("change", () => {
      void this.addFiles([...(this.fileInput.files ?? [])]);
      this.fileInput.value = "";
    });
    this.stopButton.addEventListener("click", () => this.hooks.stop());
    this.el = h(
      "form",
      { class: "composer" },
      this.chips,
      h("div", { class: "composer-box" }, this.list.el, this.input),
      h("div", { class: "composer-bar" }, attach, this.fileInput, this.status, this.stopButton, this.sendButton),
    );
    this.el.addEventListener("submit", (ev) => {
      ev.preventDefault();
      void this.submit();
    });
    this.input.addEventListener("keydown", (ev) => this.keydown(ev));
    this.input.addEventListener("input", () => void this.complete());
    this.input.addEventListener("blur", () => this.list.close());
    this.el.addEventListener("dragover", (ev) => ev.preventDefault());
    this.el.addEventListener("drop", (ev) => {
      ev.preventDefault();
      void this.addFiles([...(ev.dataTransfer?.files ?? [])]);
    });
    this.input.addEventListener("paste", (ev) => {
      const files = [...(ev.clipboardData?.files ?? [])];
      if (files.length) {
        ev.preventDefault();
        void this.addFiles(files);
      }
    });
    this.drawChips();
    this.setState(this.state);
  }

  pickFiles(): void {
    this.fileInput.click();
  }

  focus(): void {
    this.input.focus();
  }

  setState(state: ComposerState): void {
    this.state = state;
    const why = {
      ready: "",
      running: "The agent is working. Stop it to send something else.",
      approval: "Waiting for your answer to the tool calls above.",
      offline: "The server cannot be reached; sending waits until it answers again.",
      busy: state.kind === "busy" ? state.why : "",
    }[state.kind];
    this.status.textContent = this.uploading ? "Uploading…" : why;
    this.stopButton.hidden = state.kind !== "running";
    this.sendButton.disabled = state.kind !== "ready" || this.uploading > 0;
  }

  private keydown(ev: KeyboardEvent): void {
    // A command typed out in full is sent by Enter, not completed again.
    if (ev.key === "Enter" && this.list.open && this.typedCommand()) this.list.close();
    if (this.list.key(ev)) return;
    if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      void this.submit();
    }
  }

  private typedCommand(): boolean {
    const m = /^\/([A-Za-z0-9_-]+)$/.exec(this.input.value.trim());
    return m !== null && this.hooks.commands().some((c) => c.name === m[1].toLowerCase());
  }

  private async submit(): Promise<void> {
    const text = this.input.value.trim();
    const cmd = COMMAND.exec(text);
    if (cmd) {
      const spec = this.hooks.commands().find((c) => c.name === cmd[1].toLowerCase());
      if (spec?.kind === "action" && spec.action) {
        // Action commands are the page's to perform; the server refuses them as messages.
        this.input.value = "";
        this.list.close();
        this.hooks.action(spec.action, (cmd[2] ?? "").trim());
        return;
      }
    }
    if (this.state.kind !== "ready" || this.uploading) return;
    if (text === "" && this.attachments.length === 0) return;
    const attachments = this.attachments;
    this.input.value = "";
    this.attachments = [];
    this.drawChips();
    if (!(await this.hooks.send(text, attachments))) {
      this.input.value = text;
      this.attachments = attachments;
      this.drawChips();
    }
  }

  private async addFiles(files: File[]): Promise<void> {
    if (files.length === 0) return;
    this.uploading++;
    this.setState(this.state);
    try {
      this.attachments.push(...(await this.hooks.upload(files)));
    } finally {
      this.uploading--;
      this.drawChips();
      this.setState(this.state);
    }
  }

  private drawChips(): void {
    this.chips.replaceChildren(
      ...this.attachments.map((a, i) => {
        const remove = h("button", { type: "button", class: "chip-remove", "aria-label": `Remove ${a.name}` }, "×");
        remove.addEventListener("click", () => {
          this.attachments.splice(i, 1);
          this.drawChips();
        });
        return h("span", { class: "chip" }, `${a.name} · ${formatBytes(a.size)}`, remove);
      }),
    );
    this.chips.hidden = this.attachments.length === 0;
  }

  private async complete(): Promise<void> {
    const text = this.input.value;
    const cursor = this.input.selectionStart ?? text.length;
    const slash = /^\/([A-Za-z0-9_-]*)$/.exec(text.slice(0, cursor));
    if (slash && !text.includes("\n")) {
      const typed = slash[1].toLowerCase();
      const options = this.hooks
        .commands()
        .filter((c) => c.name.startsWith(typed))
        .map((c) => ({
          label: `/${c.name}${c.argumentHint ? " " + c.argumentHint : ""}`,
          detail: c.description,
          pick: () => {
            this.input.value = `/${c.name} ` + text.slice(cursor).trimStart();
            this.input.setSelectionRange(c.name.length + 2, c.name.length + 2);
            this.list.close();
          },
        }));
      this.list.show(options);
      return;
    }
    const at = mentionAt(text, cursor);
    if (!at) {
      this.list.close();
      return;
    }
    const seq = ++this.mentionSeq;
    let paths: string[];
    try {
      paths = await this.hooks.findFiles(at.query);
    } catch {
      paths = [];
    }
    if (seq !== this.mentionSeq) return; // a newer keystroke asked again
    this.list.show(
      paths.map((p) => ({
        label: p,
        pick: () => {
          const next = insertMention(this.input.value, at.start, cursor, p);
          this.input.value = next.text;
          this.input.setSelectionRange(next.cursor, next.cursor);
          this.list.close();
        },
      })),
    );
  }
}

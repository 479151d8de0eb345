// Provider keys and MCP tokens in the keyring: where each one in force comes from, a field to store
// a new one (sent once, cleared at once, never shown or read back), and removal of one or a group.
import { manage } from "../api/manage";
import type { SecretGroup, SecretItem } from "../api/manage-types";
import { secretAnchor } from "../manage/notices";
import { secretStatus } from "../manage/secrets";
import { confirmDialog } from "../ui/dialogs";
import { h } from "../ui/dom";
import { button, type Page, type PageContext, reload, screen } from "./page";

export class SecretsPage implements Page {
  readonly el: HTMLElement;
  private readonly body = h("div", { class: "secret-groups" });

  // target: the row to bring into view, "<group>-<name>" (the start screen's notices link here).
  constructor(
    private readonly ctx: PageContext,
    private target = "",
  ) {
    this.el = screen(
      "Secrets",
      [],
      h("p", { class: "muted" }, "Keys are kept in this machine's keyring. A stored key is never shown again; the page only says where the key in force comes from."),
      this.body,
    );
  }

  async load(): Promise<void> {
    const groups = await manage.secrets();
    this.body.replaceChildren(...groups.map((g) => this.group(g)));
    this.showTarget();
  }

  // Once: the row scrolled into view with its field focused, so the key can be typed at once.
  private showTarget(): void {
    const row = this.target ? this.body.querySelector<HTMLElement>(`#${CSS.escape(`secret-${this.target}`)}`) : null;
    this.target = "";
    if (!row) return;
    row.classList.add("target");
    row.scrollIntoView({ block: "center" });
    row.querySelector<HTMLInputElement>("input")?.focus();
  }

  private group(g: SecretGroup): HTMLElement {
    const stored = g.items.filter((i) => i.stored).length;
    const clear = button("Delete all stored", () => void this.removeGroup(g), { class: "danger small", disabled: stored === 0, "aria-label": `Delete all stored ${g.label} secrets` });
    const what = g.id === "llm" ? "No providers are declared." : "No MCP servers are declared.";
    return h(
      "section",
      { class: "secret-group", "aria-label": g.label },
      h("header", { class: "screen-header" }, h("h2", {}, g.label), clear),
      g.items.length ? h("ul", { class: "secret-items" }, ...g.items.map((i) => this.item(g, i))) : h("p", { class: "muted" }, what),
    );
  }

  private item(g: SecretGroup, s: SecretItem): HTMLElement {
    const status = secretStatus(s);
    const noun = g.id === "llm" ? "API key" : "token";
    const input = h("input", { type: "password", name: "value", required: true, autocomplete: "off", "aria-label": `New ${noun} for ${s.name}` });
    const form = h("form", { class: "secret-form" }, input, h("button", { type: "submit", class: "primary" }, s.stored ? "Replace" : "Store"));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const value = input.value;
      input.value = "";
      void this.store(g, s.name, value);
    });
    const remove = button("Delete", () => void this.remove(g, s.name), { class: "danger small", disabled: !s.stored, "aria-label": `Delete the stored ${noun} of ${s.name}` });
    return h(
      "li",
      { class: `secret ${status.level}`, "data-name": s.name, id: `secret-${secretAnchor(g.id, s.name)}` },
      h("div", { class: "secret-info" }, h("strong", {}, s.name), h("span", { class: "secret-status" }, status.label), h("span", { class: "muted small" }, status.detail)),
      form,
      remove,
    );
  }

  private async store(g: SecretGroup, name: string, value: string): Promise<void> {
    try {
      const r = await manage.storeSecret(g.id, name, value);
      this.ctx.info(r.shadowed ? `Stored for ${name}, but ${r.envVar} still wins.` : `Stored for ${name}; the next turn uses it.`);
    } catch (err) {
      this.ctx.error(err);
    }
    await reload(this, this.ctx);
  }

  private async remove(g: SecretGroup, name: string): Promise<void> {
    if (!(await confirmDialog("Delete secret", `Delete the stored secret of ${name} from the keyring?`, "Delete", true))) return;
    try {
      const r = await manage.deleteSecret(g.id, name);
      this.ctx.info(r.deleted ? `Deleted the secret of ${name}.` : `The keyring held nothing for ${name}.`);
    } catch (err) {
      this.ctx.error(err);
    }
    await reload(this, this.ctx);
  }

  private async removeGroup(g: SecretGroup): Promise<void> {
    if (!(await confirmDialog("Delete secrets", `Delete every stored secret of ${g.label} from the keyring?`, "Delete all", true))) return;
    try {
      const r = await manage.deleteSecretGroup(g.id);
      this.ctx.info(r.deleted === 1 ? "Deleted 1 secret." : `Deleted ${r.deleted} secrets.`);
    } catch (err) {
      this.ctx.error(err);
    }
    await reload(this, this.ctx);
  }
}

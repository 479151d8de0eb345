// The list under the composer that completes "/" commands and "@" mentions, driven by the keys.
import { h } from "./dom";

export interface Option {
  label: string;
  detail?: string;
  pick: () => void;
}

export class CompletionList {
  readonly el = h("ul", { class: "completion", role: "listbox", hidden: true });
  private options: Option[] = [];
  private active = 0;

  get open(): boolean {
    return !this.el.hidden;
  }

  show(options: Option[]): void {
    this.options = options;
    this.active = 0;
    this.draw();
  }

  close(): void {
    this.options = [];
    this.draw();
  }

  // Handles a key while the list is open; true when the key was used.
  key(ev: KeyboardEvent): boolean {
    if (!this.open) return false;
    switch (ev.key) {
      case "ArrowDown":
        this.active = (this.active + 1) % this.options.length;
        break;
      case "ArrowUp":
        this.active = (this.active + this.options.length - 1) % this.options.length;
        break;
      case "Enter":
      case "Tab":
        this.options[this.active]?.pick();
        break;
      case "Escape":
        this.close();
        break;
      default:
        return false;
    }
    ev.preventDefault();
    this.draw();
    return true;
  }

  private draw(): void {
    this.el.replaceChildren(
      ...this.options.map((o, i) => {
        const li = h("li", { role: "option", "aria-selected": i === this.active ? "true" : "false" }, h("span", { class: "label" }, o.label), o.detail ? h("span", { class: "detail" }, o.detail) : null);
        // mousedown, so the textarea keeps its focus
        li.addEventListener("mousedown", (ev) => {
          ev.preventDefault();
          o.pick();
        });
        return li;
      }),
    );
    this.el.hidden = this.options.length === 0;
  }
}

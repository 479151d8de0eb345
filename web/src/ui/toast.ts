// Plain messages in a corner of the page, for failures that belong to no message.
import { ApiError, messageOf } from "../api/http";
import { h } from "./dom";

const SHOW_MS = 8000;

export class Toasts {
  readonly el = h("div", { class: "toasts", role: "status", "aria-live": "polite" });

  show(text: string, level: "error" | "info" = "error"): void {
    const close = h("button", { type: "button", class: "small", "aria-label": "Dismiss" }, "×");
    const t = h("div", { class: `toast ${level}` }, h("span", {}, text), close);
    close.addEventListener("click", () => t.remove());
    this.el.append(t);
    setTimeout(() => t.remove(), SHOW_MS);
  }

  error(err: unknown): void {
    if (err instanceof ApiError && err.offline) return; // the banner says so
    this.show(messageOf(err));
  }
}

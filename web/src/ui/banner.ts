// Watches the server through /v2/health and shows a banner while it does not answer.
import { api } from "../api/endpoints";
import { h } from "./dom";

const EVERY_MS = 5000;

export class HealthBanner {
  readonly el = h("div", { class: "banner", role: "alert", hidden: true }, "The server is not answering. Your sessions are safe; the page reconnects by itself.");
  online = true;
  private timer = 0;

  constructor(private readonly changed: (online: boolean) => void) {}

  start(): void {
    void this.check();
    window.addEventListener("online", () => void this.check());
    window.addEventListener("offline", () => this.set(false));
  }

  // Checks now, and again every few seconds.
  async check(): Promise<void> {
    clearTimeout(this.timer);
    try {
      await api.health();
      this.set(true);
    } catch {
      this.set(false);
    }
    this.timer = window.setTimeout(() => void this.check(), EVERY_MS);
  }

  private set(online: boolean): void {
    this.el.hidden = online;
    if (online === this.online) return;
    this.online = online;
    this.changed(online);
  }
}

// What a screen of its own needs of the page around it.
import "./screens.css";
import { h } from "../ui/dom";

export interface PageContext {
  error(err: unknown): void;
  info(text: string): void;
  // The project list changed: the sidebar and the new-session dialog read it again.
  projectsChanged(): Promise<void>;
}

export interface Page {
  readonly el: HTMLElement;
  load(): Promise<void>;
  // Whether leaving now would lose what the user typed.
  hasDraft?(): boolean;
}

// A screen's frame: its heading, the buttons beside it, and the body.
export function screen(title: string, actions: HTMLElement[], ...body: HTMLElement[]): HTMLElement {
  return h("section", { class: "screen", "aria-label": title }, h("header", { class: "screen-header" }, h("h1", {}, title), h("div", { class: "screen-actions" }, ...actions)), ...body);
}

export function button(label: string, onclick: () => void, attrs: Record<string, string | boolean | undefined> = {}): HTMLButtonElement {
  const b = h("button", { type: "button", ...attrs }, label);
  b.addEventListener("click", onclick);
  return b;
}

// Reads a screen again after a change; a failure is shown, never thrown.
export async function reload(page: Page, ctx: Pick<PageContext, "error">): Promise<void> {
  try {
    await page.load();
  } catch (err) {
    ctx.error(err);
  }
}

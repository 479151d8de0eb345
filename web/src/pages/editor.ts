// A plain-text editor with line numbers: a labelled textarea (Tab leaves it, as everywhere on the
// page) and a gutter that marks the lines an issue points at.
import type { Issue } from "../api/manage-types";
import { lineOffset } from "../manage/settings";
import { h } from "../ui/dom";

export class CodeEditor {
  readonly area = h("textarea", { class: "code", spellcheck: "false", wrap: "off", autocomplete: "off", autocapitalize: "off" });
  private readonly gutter = h("div", { class: "gutter", "aria-hidden": "true" });
  readonly el = h("div", { class: "code-editor" }, this.gutter, this.area);
  private marks = new Map<number, Issue[]>();

  constructor(onInput: () => void) {
    this.area.addEventListener("input", () => {
      this.drawGutter();
      onInput();
    });
    this.area.addEventListener("scroll", () => (this.gutter.scrollTop = this.area.scrollTop));
  }

  get value(): string {
    return this.area.value;
  }

  show(text: string, label: string, readOnly: boolean): void {
    this.area.value = text;
    this.area.readOnly = readOnly;
    this.area.setAttribute("aria-label", label);
    this.marks = new Map();
    this.drawGutter();
    this.area.scrollTop = 0;
  }

  mark(lines: Map<number, Issue[]>): void {
    this.marks = lines;
    this.drawGutter();
  }

  // Puts the caret at the start of a line and brings it into view.
  goToLine(line: number): void {
    const at = lineOffset(this.area.value, line);
    this.area.focus();
    this.area.setSelectionRange(at, at);
    const lineHeight = parseFloat(getComputedStyle(this.area).lineHeight) || 20;
    this.area.scrollTop = Math.max(0, (line - 3) * lineHeight);
  }

  private drawGutter(): void {
    const count = this.area.value.split("\n").length;
    const rows: HTMLElement[] = [];
    for (let n = 1; n <= count; n++) {
      const issues = this.marks.get(n);
      rows.push(h("span", { class: issues ? "issue" : undefined, title: issues?.map((i) => i.message).join("\n") }, String(n)));
    }
    for (const [n, issues] of this.marks) {
      if (n > count) rows.push(h("span", { class: "issue", title: issues.map((i) => i.message).join("\n") }, String(n)));
    }
    this.gutter.replaceChildren(...rows);
    this.gutter.scrollTop = this.area.scrollTop;
  }
}

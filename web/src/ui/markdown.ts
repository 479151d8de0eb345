// Model text as Markdown, made safe: HTML written in the text is shown as text, not parsed; the
// rendered HTML still goes through DOMPurify with a short list of tags and attributes, so nothing
// runs script or styles the page; pictures become links, so nothing is loaded from elsewhere (the
// page's content security policy forbids it as well).
import DOMPurify from "dompurify";
import { Marked, type Tokens } from "marked";
import { copyText, h } from "./dom";

const marked = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    html({ text }: Tokens.HTML | Tokens.Tag): string {
      return escapeHTML(text);
    },
    image({ href, title, text }: Tokens.Image): string {
      const label = escapeHTML(text || href);
      const t = title ? ` title="${escapeHTML(title)}"` : "";
      return `<a class="image-link" href="${escapeHTML(href)}"${t}>${label}</a>`;
    },
  },
});

const ALLOWED_TAGS = [
  "a", "p", "br", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "code", "em", "strong",
  "del", "s", "ul", "ol", "li", "table", "thead", "tbody", "tr", "th", "td", "sup", "sub", "kbd", "span",
  "div", "details", "summary",
];
const ALLOWED_ATTR = ["href", "title", "class", "align", "start", "colspan", "rowspan", "open"];

function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    // Links open outside the page and tell the target nothing.
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      if (node instanceof Element && node.tagName === "A") {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer nofollow");
      }
    });
  }
  return DOMPurify;
}

// Sanitised HTML for the Markdown text.
export function markdownHTML(text: string): string {
  const raw = marked.parse(text, { async: false });
  return purifier().sanitize(raw, { ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false });
}

// Fills el with the rendered text; every code block gets a copy button.
export function renderMarkdown(el: HTMLElement, text: string): void {
  el.innerHTML = markdownHTML(text);
  for (const pre of el.querySelectorAll("pre")) {
    const code = pre.textContent ?? "";
    const button = h("button", { class: "copy", type: "button", title: "Copy the code" }, "Copy");
    button.addEventListener("click", () => {
      void copyText(code).then(() => {
        button.textContent = "Copied";
        setTimeout(() => (button.textContent = "Copy"), 1500);
      });
    });
    pre.classList.add("code-block");
    pre.appendChild(button);
  }
}

// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { markdownHTML, renderMarkdown } from "../src/ui/markdown";

function rendered(text: string): HTMLElement {
  const el = document.createElement("div");
  renderMarkdown(el, text);
  return el;
}

describe("model text as Markdown", () => {
  it.each([
    ["raw image with a handler", '<img src=x onerror="window.pwned=1">'],
    ["Markdown image elsewhere", "![chart](http://127.0.0.2:9/chart.png)"],
    ["inline style loading a picture", '<div style="background:url(http://127.0.0.2:9/)">x</div>'],
    ["script", "<script>window.pwned=1</script>"],
    ["frame", '<iframe src="http://127.0.0.2:9/"></iframe>'],
    ["svg", '<svg><image href="http://127.0.0.2:9/"/></svg>'],
    ["form", '<form action="http://127.0.0.2:9/"><input type="image" src="http://127.0.0.2:9/"></form>'],
    ["media", '<video poster="http://127.0.0.2:9/"></video><audio src="http://127.0.0.2:9/"></audio>'],
  ])("leaves nothing that loads or runs: %s", (_name, text) => {
    const el = rendered(text);
    expect(el.querySelectorAll("img, script, iframe, svg, form, input, video, audio, [style]").length).toBe(0);
    for (const node of el.querySelectorAll("*")) {
      for (const attr of node.getAttributeNames()) expect(attr.startsWith("on"), `${node.tagName} ${attr}`).toBe(false);
    }
  });

  it("shows HTML written in the text as text", () => {
    const el = rendered('say <img src=x onerror="window.pwned=1"> <b>bold</b>');
    expect(el.textContent).toContain('<img src=x onerror="window.pwned=1">');
    expect(el.querySelector("b")).toBeNull();
  });

  it("shows a picture as a link to it", () => {
    const a = rendered("![chart](http://127.0.0.2:9/chart.png)").querySelector("a")!;
    expect(a.getAttribute("href")).toBe("http://127.0.0.2:9/chart.png");
    expect(a.textContent).toBe("chart");
    expect(a.getAttribute("rel")).toContain("noopener");
  });

  it("drops script addresses from links", () => {
    expect(markdownHTML("[click](javascript:alert(1))")).not.toContain("javascript:");
  });

  it("gives each code block a copy button and keeps its text", () => {
    const el = rendered("```sh\necho '<b>hi</b>'\n```");
    const pre = el.querySelector("pre")!;
    expect(pre.querySelector("code")!.textContent).toBe("echo '<b>hi</b>'\n");
    expect(pre.querySelector("button.copy")).not.toBeNull();
  });
});

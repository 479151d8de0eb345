// The session's workspace: the files uploaded to it and those the agent wrote, pictures with a
// thumbnail the server scales down, each to open or delete.
import { api, rawFileURL } from "../api/endpoints";
import type { WorkspaceEntry } from "../api/types";
import { confirmDialog } from "./dialogs";
import { fileBadge, formatBytes, h } from "./dom";

const PREVIEW = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

export class WorkspacePanel {
  readonly el = h("aside", { class: "workspace", "aria-label": "Workspace files", hidden: true });
  private readonly list = h("ul", { class: "files" });
  private readonly note = h("p", { class: "muted" });

  constructor(
    private readonly sessionId: string,
    private readonly onError: (err: unknown) => void,
    onUpload: () => void,
  ) {
    const upload = h("button", { type: "button" }, "Upload…");
    upload.addEventListener("click", onUpload);
    const refresh = h("button", { type: "button", title: "Read the list again" }, "Refresh");
    refresh.addEventListener("click", () => void this.refresh());
    this.el.append(h("header", {}, h("h2", {}, "Workspace"), refresh, upload), this.note, this.list);
  }

  toggle(): void {
    this.el.hidden = !this.el.hidden;
    if (!this.el.hidden) void this.refresh();
  }

  get visible(): boolean {
    return !this.el.hidden;
  }

  async refresh(): Promise<void> {
    try {
      const { files } = await api.listFiles(this.sessionId);
      this.note.textContent = files.length ? "" : "No files yet. Uploads and the agent's files appear here.";
      this.list.replaceChildren(...files.map((f) => this.item(f)));
    } catch (err) {
      this.onError(err);
    }
  }

  private item(f: WorkspaceEntry): HTMLElement {
    const href = rawFileURL(this.sessionId, f.path);
    const thumb = PREVIEW.has(f.mime) ? h("img", { src: rawFileURL(this.sessionId, f.path, 200), alt: "", loading: "lazy" }) : fileBadge(f.name);
    const del = h("button", { type: "button", class: "danger small", "aria-label": `Delete ${f.name}` }, "Delete");
    del.addEventListener("click", async () => {
      if (!(await confirmDialog("Delete file", `Delete ${f.name} from the workspace?`, "Delete", true))) return;
      try {
        await api.deleteFile(this.sessionId, f.path);
        await this.refresh();
      } catch (err) {
        this.onError(err);
      }
    });
    return h(
      "li",
      { class: "file", "data-path": f.path },
      h("a", { class: "thumb", href, target: "_blank", rel: "noopener", title: `Open ${f.name}` }, thumb),
      h("div", { class: "file-info" }, h("a", { href, target: "_blank", rel: "noopener" }, f.name), h("span", { class: "muted" }, `${formatBytes(f.size)} · ${f.path}`)),
      del,
    );
  }
}

// Steps the browser tests of the projects, settings, secrets and agents screens share.
import type { Locator, Page } from "playwright-core";
import { expect } from "vitest";
import { type Server, screenshot } from "./harness";

// Opens a screen the way a user does: by its link in the sidebar.
export async function openScreen(page: Page, label: string): Promise<void> {
  await page.getByRole("navigation", { name: "Sessions" }).getByRole("link", { name: label }).click();
  await page.getByRole("region", { name: label }).waitFor();
}

export async function screenshots(page: Page, name: string): Promise<void> {
  for (const scheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `${name}-${scheme}`);
  }
  await page.emulateMedia({ colorScheme: "light" });
}

export async function projects(server: Server): Promise<{ id: string; name: string; root: string; order: number; sessionCount: number }[]> {
  return (await (await fetch(`${server.url}/v2/projects`)).json()).items;
}

// Adds a project on the Projects screen by typing its path, which the page offers because this
// machine has no folder chooser; answers the project's row once the server lists it.
export async function addTypedProject(page: Page, root: string, name = ""): Promise<Locator> {
  await page.getByRole("button", { name: "Add project…" }).click();
  const form = page.getByRole("form", { name: "Add a project by its path" });
  await form.waitFor();
  expect(await form.innerText()).toContain("this machine has no folder chooser");
  await form.getByRole("textbox", { name: "Project folder" }).fill(root);
  if (name) await form.getByRole("textbox", { name: "Name (optional)" }).fill(name);
  await form.getByRole("button", { name: "Add" }).click();
  const row = page.locator(".project", { hasText: root });
  await row.waitFor();
  return row;
}

export interface Traffic {
  // The bodies of the requests set aside.
  aside: string[];
  // Every other request (method, address, headers, body) and every answer's body, as texts.
  texts(): Promise<string[]>;
}

// Records what the page sends and receives; the requests that aside() picks are kept apart.
export function recordTraffic(page: Page, aside: (method: string, url: string) => boolean): Traffic {
  const seen: Promise<string>[] = [];
  const t: Traffic = { aside: [], texts: () => Promise.all(seen) };
  page.on("request", (r) => {
    const body = r.postData() ?? "";
    if (aside(r.method(), r.url())) t.aside.push(body);
    else seen.push(Promise.resolve(`${r.method()} ${r.url()} ${JSON.stringify(r.headers())} ${body}`));
  });
  page.on("response", (r) => seen.push(r.text().catch(() => "")));
  return t;
}

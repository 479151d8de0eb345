// One fake model, one server and one browser for a test file, started before its tests and
// stopped after them; the server's output is printed when a test failed.
import { afterAll, afterEach, beforeAll } from "vitest";
import { type Browser, FakeModel, launchBrowser, openPage, Server, type ServerOptions, type Tab } from "./harness";

export interface World {
  fake: FakeModel;
  server: Server;
  browser: Browser;
  // A new tab on the server's start page, in the given colour scheme.
  open(scheme?: "light" | "dark", path?: string): Promise<Tab>;
}

export function useWorld(opts: ServerOptions = {}): World {
  const w = {} as World;
  let failed = false;
  beforeAll(async () => {
    w.fake = await FakeModel.start();
    w.server = await Server.start(w.fake, opts);
    w.browser = await launchBrowser();
    w.open = (scheme = "light", path = "/") => openPage(w.browser, w.server, scheme, path);
  });
  afterEach((ctx) => {
    if (ctx.task.result?.state === "fail") failed = true;
  });
  afterAll(async () => {
    if (failed && w.server) console.log(`--- tessarune output ---\n${w.server.output()}`);
    try {
      await w.browser?.close();
      await w.server?.stop();
    } finally {
      w.fake?.stop();
    }
  });
  return w;
}

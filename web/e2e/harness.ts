// What the browser tests stand on: the fake OpenAI-compatible endpoint as a program, the real
// tessarune on 127.0.0.1 over a temporary root whose provider is that fake, and Debian's chromium
// driven headless by playwright-core. Nothing here talks to anything beyond the loopback.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { type BrowserContext, chromium, type Page } from "playwright-core";

function need(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set; CTest sets it (tests/web/CMakeLists.txt)`);
  return v;
}

// Waits until check() holds, polling; the message names what never happened.
export async function until<T>(what: string, check: () => Promise<T | undefined> | T | undefined, timeoutMs = 30_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v !== undefined && v !== false) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// --- The fake model endpoint ----------------------------------------------------------------------

export interface StreamReply {
  content?: string[];
  reasoning?: string[];
  tool_calls?: { id: string; name: string; arguments: string }[];
  usage?: [number, number];
}

export interface ReceivedRequest {
  method: string;
  path: string;
  body: string;
}

export class FakeModel {
  private lines: string[] = [];
  private waiters: ((line: string) => void)[] = [];

  private constructor(
    private readonly child: ChildProcess,
    readonly port: number,
  ) {}

  static async start(): Promise<FakeModel> {
    const child = spawn(need("FAKE_OPENAI_BIN"), [], { stdio: ["pipe", "pipe", "inherit"] });
    const rl = createInterface({ input: child.stdout! });
    let fake: FakeModel | undefined;
    const first = new Promise<number>((resolve, reject) => {
      child.once("error", reject);
      rl.once("line", (l) => resolve(JSON.parse(l).port));
    });
    const port = await first;
    fake = new FakeModel(child, port);
    rl.on("line", (l) => fake!.answer(l));
    return fake;
  }

  get baseURL(): string {
    return `http://127.0.0.1:${this.port}/v1`;
  }

  private answer(line: string): void {
    const w = this.waiters.shift();
    if (w) w(line);
    else this.lines.push(line);
  }

  private command(cmd: unknown): Promise<any> {
    return new Promise((resolve) => {
      this.waiters.push((l) => resolve(JSON.parse(l)));
      this.child.stdin!.write(JSON.stringify(cmd) + "\n");
    });
  }

  // Queues the answer to the next model request: a streamed reply, pieces apart by gapMs.
  push(stream: StreamReply, opts: { gapMs?: number; holdOpen?: boolean } = {}): Promise<void> {
    return this.command({ push: { stream, event_gap_ms: opts.gapMs ?? 0, hold_open: opts.holdOpen ?? false } });
  }

  async requests(): Promise<ReceivedRequest[]> {
    return (await this.command({ requests: true })).requests;
  }

  // The messages of the n-th chat request the server made.
  async chatMessages(n: number): Promise<{ role: string; content: unknown }[]> {
    const reqs = (await this.requests()).filter((r) => r.path.endsWith("/chat/completions"));
    return JSON.parse(reqs[n].body).messages;
  }

  stop(): void {
    this.child.stdin!.end();
    this.child.kill();
  }
}

// --- The server -----------------------------------------------------------------------------------

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

const AGENT = `---
description: The test agent
model: fake/m
max_iterations: 8
tools: [execute, read_file, ls]
---
You are the agent of the browser tests.
`;

export class Server {
  private constructor(
    private readonly child: ChildProcess,
    readonly url: string,
    readonly root: string,
    private readonly log: string[],
  ) {}

  // The project folder the server is started for; the composer's @ mentions list its files.
  get project(): string {
    return join(this.root, "project");
  }

  static async start(fake: FakeModel): Promise<Server> {
    const root = mkdtempSync(join(tmpdir(), "tessarune-web-"));
    const config = join(root, "config");
    for (const d of ["llm", "agents", "server", "tools", "mcps", "skills"]) mkdirSync(join(config, d), { recursive: true });
    writeFileSync(join(config, "llm", "fake.yaml"), `type: openai_compat\nbase_url: "${fake.baseURL}"\ntimeout: 60s\nmodels:\n  - id: m\n    context_window: 32000\n`);
    writeFileSync(join(config, "agents", "main.md"), AGENT);
    writeFileSync(join(config, "server", "config.yaml"), "data_dir: state\nstart_timeout: 30s\n");
    mkdirSync(join(root, "project", "src", "deep dir"), { recursive: true });
    writeFileSync(join(root, "project", "src", "main.c"), "int main(void) { return 0; }\n");
    writeFileSync(join(root, "project", "src", "deep dir", "notes.md"), "# notes\n");
    mkdirSync(join(root, "home"));
    const port = await freePort();
    const log: string[] = [];
    const child = spawn(need("TESSARUNE_BIN"), ["--tessarune-root", join(root, "base"), "--config-root", config, join(root, "project")], {
      cwd: root,
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        PATH: process.env.PATH ?? "/usr/bin:/bin",
        HOME: join(root, "home"),
        TESSARUNE_LISTEN_ADDR: `127.0.0.1:${port}`,
        LLM_FAKE_API_KEY: "test-key",
        // Anything that would leave the machine meets a closed loopback port instead.
        HTTPS_PROXY: "http://127.0.0.1:9",
        HTTP_PROXY: "http://127.0.0.1:9",
        https_proxy: "http://127.0.0.1:9",
        http_proxy: "http://127.0.0.1:9",
        NO_PROXY: "127.0.0.1,localhost",
      },
    });
    for (const s of [child.stdout!, child.stderr!]) s.on("data", (d: Buffer) => log.push(d.toString()));
    const url = `http://127.0.0.1:${port}`;
    const server = new Server(child, url, root, log);
    await until(`the server on ${url} (log: ${log.join("").slice(-2000)})`, async () => {
      if (child.exitCode !== null) throw new Error(`tessarune exited ${child.exitCode}: ${log.join("")}`);
      try {
        const res = await fetch(`${url}/v2/health`);
        return res.ok && "configVersion" in (await res.json());
      } catch {
        return false;
      }
    });
    return server;
  }

  output(): string {
    return this.log.join("");
  }

  // Stops the server as a user's signal does; anything but a clean exit (a crash, a sanitizer's
  // report) fails the test file, with the server's output.
  async stop(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((r) => this.child.once("exit", r));
      this.child.kill("SIGTERM");
      await exited;
    }
    rmSync(this.root, { recursive: true, force: true });
    if (this.child.exitCode !== 0) {
      throw new Error(`tessarune ended with ${this.child.exitCode ?? this.child.signalCode}:\n${this.output().slice(-4000)}`);
    }
  }
}

// --- The browser ----------------------------------------------------------------------------------

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

// Debian's chromium, found on PATH, with an empty profile of its own.
export async function launchBrowser(): Promise<Browser> {
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  const profile = mkdtempSync(join(tmpdir(), "tessarune-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface Tab {
  page: Page;
  // Every address the page asked for that is not the server's.
  foreign: string[];
  // Errors the page's scripts threw.
  errors: string[];
}

export async function openPage(browser: Browser, server: Server, colorScheme: "light" | "dark" = "light", path = "/"): Promise<Tab> {
  const page = await browser.context.newPage();
  await page.emulateMedia({ colorScheme });
  const foreign: string[] = [];
  const errors: string[] = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(server.url + "/")) foreign.push(r.url());
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.url + path);
  return { page, foreign, errors };
}

// Writes a screenshot into the build folder's web-screenshots/.
export async function screenshot(page: Page, name: string): Promise<void> {
  const dir = need("SCREENSHOT_DIR");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

// What the browser tests stand on: the fake OpenAI-compatible endpoint as a program, the real
// tessarune on 127.0.0.1 over a temporary root whose provider is that fake, and Debian's chromium
// driven headless by playwright-core. Nothing here talks to anything beyond the loopback.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { type BrowserContext, chromium, type Page } from "playwright-core";

export function need(name: string): string {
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

// The sanitizers' options of the run (their suppressions), for the programs started with an
// environment of their own: without them a sanitized build reports what its suppressions cover.
function sanitizerOptions(): Record<string, string> {
  const out: Record<string, string> = {};
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"]) {
    const v = process.env[name];
    if (v) out[name] = v;
  }
  return out;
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
  authorization: string;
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

  // Queues an error answer with an OpenAI error object.
  pushError(status: number, message: string, type = ""): Promise<void> {
    return this.command({ push: { status, body: JSON.stringify({ error: { message, type, code: null } }) } });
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

export interface ServerOptions {
  // Run the server in a D-Bus session of its own with an unlocked keyring, and without the
  // provider key in its environment, so that keys stored through the page are the ones in force.
  keyring?: boolean;
  // Configuration files by path under the tree's root, written over the defaults.
  files?: Record<string, string>;
  // Folders put ahead of PATH, where the tree's MCP commands are looked up.
  binDirs?: string[];
  // Variables added to the server's environment.
  env?: Record<string, string>;
  // The starter tree `tessarune init` writes, in place of the tree of the fake model.
  starter?: boolean;
}

// The command line that gives tessarune a private session bus and an unlocked, empty keyring.
function inKeyring(root: string, program: string, args: string[]): { program: string; args: string[]; env: Record<string, string> } {
  const data = join(root, "keyring-data");
  const runtime = join(root, "keyring-runtime");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  // The bus's address is left in a file, for the secret command to reach the same keyring.
  const script = 'printf %s pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$KEYRING_BUS_FILE" && exec "$0" "$@"';
  return {
    program: "dbus-run-session",
    args: ["--", "/bin/sh", "-c", script, program, ...args],
    env: { XDG_DATA_HOME: data, XDG_RUNTIME_DIR: runtime, KEYRING_BUS_FILE: busFile(root) },
  };
}

const busFile = (root: string) => join(root, "keyring-bus");

export interface CommandRun {
  code: number | null;
  stdout: string;
  stderr: string;
}

export class Server {
  private child!: ChildProcess;
  private readonly log: string[] = [];

  private constructor(
    readonly root: string,
    private readonly port: number,
    private readonly opts: ServerOptions,
  ) {}

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  // The project folder the server is started for; the composer's @ mentions list its files.
  get project(): string {
    return join(this.root, "project");
  }

  static async start(fake: FakeModel, opts: ServerOptions = {}): Promise<Server> {
    const root = mkdtempSync(join(tmpdir(), "tessarune-web-"));
    const config = join(root, "config");
    mkdirSync(join(root, "home"));
    if (opts.starter) {
      execFileSync(need("TESSARUNE_BIN"), ["init", "--config-root", config], { cwd: root, env: { ...sanitizerOptions(), PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: join(root, "home") }, stdio: "ignore" });
    } else {
      for (const d of ["llm", "agents", "server", "tools", "mcps", "skills"]) mkdirSync(join(config, d), { recursive: true });
      writeFileSync(join(config, "llm", "fake.yaml"), `type: openai_compat\nbase_url: "${fake.baseURL}"\ntimeout: 60s\nmodels:\n  - id: m\n    context_window: 32000\n`);
      writeFileSync(join(config, "agents", "main.md"), AGENT);
      writeFileSync(join(config, "server", "config.yaml"), "data_dir: state\nstart_timeout: 30s\n");
    }
    for (const [path, text] of Object.entries(opts.files ?? {})) writeFileSync(join(config, path), text);
    mkdirSync(join(root, "project", "src", "deep dir"), { recursive: true });
    writeFileSync(join(root, "project", "src", "main.c"), "int main(void) { return 0; }\n");
    writeFileSync(join(root, "project", "src", "deep dir", "notes.md"), "# notes\n");
    const server = new Server(root, await freePort(), opts);
    await server.spawn();
    return server;
  }

  // Starts the program over the root and waits until it answers.
  private async spawn(): Promise<void> {
    const { root, opts } = this;
    let program = need("TESSARUNE_BIN");
    let args = ["--tessarune-root", join(root, "base"), "--config-root", join(root, "config"), join(root, "project")];
    let extra: Record<string, string> = { LLM_FAKE_API_KEY: "test-key" };
    if (opts.keyring) ({ program, args, env: extra } = inKeyring(root, program, args));
    const child = spawn(program, args, {
      cwd: root,
      stdio: ["ignore", "pipe", "pipe"],
      // A keyring session is a group of its own (bus, keyring daemon, server), stopped as one.
      detached: opts.keyring === true,
      env: {
        ...sanitizerOptions(),
        ...extra,
        ...opts.env,
        PATH: [...(opts.binDirs ?? []), process.env.PATH ?? "/usr/bin:/bin"].join(":"),
        HOME: join(root, "home"),
        TESSARUNE_LISTEN_ADDR: `127.0.0.1:${this.port}`,
        // Anything that would leave the machine meets a closed loopback port instead.
        HTTPS_PROXY: "http://127.0.0.1:9",
        HTTP_PROXY: "http://127.0.0.1:9",
        https_proxy: "http://127.0.0.1:9",
        http_proxy: "http://127.0.0.1:9",
        NO_PROXY: "127.0.0.1,localhost",
      },
    });
    this.child = child;
    for (const s of [child.stdout!, child.stderr!]) s.on("data", (d: Buffer) => this.log.push(d.toString()));
    const answers = async () => {
      if (child.exitCode !== null) throw new Error(`tessarune exited ${child.exitCode}`);
      try {
        const res = await fetch(`${this.url}/v2/health`);
        return res.ok && "configVersion" in (await res.json());
      } catch {
        return false;
      }
    };
    try {
      await until(`the server on ${this.url}`, answers);
    } catch (err) {
      throw new Error(`${err instanceof Error ? err.message : err}; its output:\n${this.output().slice(-4000)}`);
    }
  }

  output(): string {
    return this.log.join("");
  }

  // Stops the program as a user's signal does; anything but a clean exit (a crash, a sanitizer's
  // report) is an error, with the program's output. A keyring session's group is signalled as a
  // whole, so there the wrapper's own end is not the server's and is not judged.
  async halt(): Promise<void> {
    const child = this.child;
    const group = this.opts.keyring === true;
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      if (group) process.kill(-child.pid!, "SIGTERM");
      else child.kill("SIGTERM");
      await exited;
    }
    if (!group && child.exitCode !== 0) {
      throw new Error(`tessarune ended with ${child.exitCode ?? child.signalCode}:\n${this.output().slice(-4000)}`);
    }
  }

  // The program started again over the same root and port, as after a restart by the user.
  async resume(): Promise<void> {
    await this.spawn();
  }

  // `tessarune secret <args>` as a user runs it in a terminal beside the server: another process,
  // on the server's keyring (a keyring server only), input given on its standard input.
  async secret(args: string[], input = ""): Promise<CommandRun> {
    if (this.opts.keyring !== true) throw new Error("the secret command needs a server started with keyring: true");
    const child = spawn(need("TESSARUNE_BIN"), ["secret", ...args], {
      cwd: this.root,
      stdio: ["pipe", "pipe", "pipe"],
      env: {
        PATH: process.env.PATH ?? "/usr/bin:/bin",
        HOME: join(this.root, "home"),
        XDG_DATA_HOME: join(this.root, "keyring-data"),
        XDG_RUNTIME_DIR: join(this.root, "keyring-runtime"),
        DBUS_SESSION_BUS_ADDRESS: readFileSync(busFile(this.root), "utf8"),
        ...sanitizerOptions(),
      },
    });
    const out: string[] = [];
    const err: string[] = [];
    child.stdout!.on("data", (d: Buffer) => out.push(d.toString()));
    child.stderr!.on("data", (d: Buffer) => err.push(d.toString()));
    const code = new Promise<number | null>((resolve, reject) => {
      child.once("error", reject);
      child.once("close", (c) => resolve(c));
    });
    child.stdin!.end(input);
    return { code: await code, stdout: out.join(""), stderr: err.join("") };
  }

  async stop(): Promise<void> {
    try {
      await this.halt();
    } finally {
      rmSync(this.root, { recursive: true, force: true });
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

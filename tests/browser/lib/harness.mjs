// The real daemon on a free loopback port with a fresh database, a local
// gen_204 endpoint and an ssh of its own, and Debian's chromium driven by
// playwright-core.
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-default-apps",
];

// Only loopback traffic: no proxy may carry a request elsewhere, and the
// daemon's own log filter is the default one.
const DROPPED_ENV = [
  "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
  "no_proxy", "NO_PROXY", "CORVANE_LOG", "CORVANE_DB", "CORVANE_LISTEN",
];

export function cleanEnv(extra = {}) {
  const env = { ...process.env };
  for (const k of DROPPED_ENV) delete env[k];
  return { ...env, ...extra };
}

export function findOnPath(name, dirs = process.env.PATH || "") {
  for (const dir of dirs.split(path.delimiter)) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch {
      // next
    }
  }
  return null;
}

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, "127.0.0.1");
  await once(srv, "listening");
  const { port } = srv.address();
  srv.close();
  await once(srv, "close");
  return port;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Polls until fn() yields a truthy value; for conditions that announce themselves nowhere.
export async function waitFor(fn, { timeout = 15000, interval = 50, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function sqlQuote(v) {
  if (v === null || v === undefined) return "NULL";
  if (typeof v === "number") return String(v);
  if (typeof v === "boolean") return v ? "1" : "0";
  return "'" + String(v).replace(/'/g, "''") + "'";
}

// Runs SQL on the database file with the sqlite3 command-line tool; yields its output.
export function sqlite(db, sql) {
  return new Promise((resolve, reject) => {
    const child = execFile("sqlite3", ["-bail", db], { timeout: 20000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`sqlite3 failed: ${stderr || err.message}`));
      else resolve(stdout);
    });
    child.stdin.end(".timeout 5000\n" + sql + "\n");
  });
}

// The config table exactly as the daemon declares it, so that its own saves work on it.
async function seedDb(db, settings) {
  const rows = Object.entries(settings).map(([k, v]) => `(${sqlQuote(k)}, ${sqlQuote(String(v))})`);
  await sqlite(
    db,
    "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, " +
      "updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))) WITHOUT ROWID;\n" +
      (rows.length ? `INSERT INTO config(key, value) VALUES ${rows.join(", ")};` : "")
  );
}

// A timestamp `secondsAgo` before now, in the database's own form.
export function tsAgo(secondsAgo) {
  return `strftime('%Y-%m-%dT%H:%M:%fZ','now','-${Number(secondsAgo)} seconds')`;
}

export async function startGen204() {
  let hits = 0;
  const srv = http.createServer((req, res) => {
    hits++;
    res.writeHead(req.url.startsWith("/gen_204") ? 204 : 404);
    res.end();
  });
  srv.listen(0, "127.0.0.1");
  await once(srv, "listening");
  return {
    url: `http://127.0.0.1:${srv.address().port}/gen_204`,
    hits: () => hits,
    close: () => new Promise((r) => srv.close(r)),
  };
}

// The system's ssh with no user or system configuration and its known hosts
// in `dir`, first on the daemon's PATH: no login of this machine's own is used
// or changed, whatever the account's ~/.ssh holds.
function privateSsh(dir) {
  const real = findOnPath("ssh");
  if (!real) return null;
  const bin = path.join(dir, "bin");
  fs.mkdirSync(bin);
  const q = (v) => "'" + v.replace(/'/g, "'\\''") + "'";
  fs.writeFileSync(
    path.join(bin, "ssh"),
    `#!/bin/sh\nexec ${q(real)} -F /dev/null -o UserKnownHostsFile=${q(path.join(dir, "known_hosts"))} ` +
      `-o GlobalKnownHostsFile=/dev/null "$@"\n`,
    { mode: 0o755 }
  );
  return bin;
}

// Starts the daemon. `settings` are pre-seeded into its database over
// settings that keep it on loopback: the local gen_204 endpoint, the gateway
// 127.0.0.1 with an SSH port where nothing listens (or the simulated
// `router`'s), no push. It returns once the monitor's first cycle has ended,
// so that tests start from a quiet daemon.
export async function startDaemon({ settings = {}, env = {}, router = null } = {}) {
  const exe = process.env.CORVANE_EXE;
  if (!exe) throw new Error("CORVANE_EXE is not set");
  const dir = tempDir("corvane-web-");
  const db = path.join(dir, "corvane.db");
  const port = await freePort();
  const gen204 = await startGen204();
  const all = {
    gen204_url: gen204.url,
    gateway_override: "127.0.0.1",
    ssh_port: String(await freePort()),
    check_interval_min: "60",
    push_url: "",
    ...(router ? router.settings() : {}),
    ...settings,
  };
  // Whatever a test asks for, the daemon reaches nothing beyond loopback.
  for (const [key, want] of [["gateway_override", /^127\./], ["push_url", /^$/], ["gen204_url", /^http:\/\/127\.0\.0\.1:\d+\//]]) {
    if (!want.test(all[key])) throw new Error(`${key} ${JSON.stringify(all[key])} would leave loopback`);
  }
  await seedDb(db, all);

  let sshEnv = {};
  if (router) {
    sshEnv = router.env();
  } else {
    const bin = privateSsh(dir);
    if (bin) sshEnv = { PATH: bin + path.delimiter + (process.env.PATH || "/usr/bin:/bin") };
  }
  const child = spawn(exe, [], {
    cwd: dir,
    env: cleanEnv({ CORVANE_DB: db, CORVANE_LISTEN: `127.0.0.1:${port}`, NO_COLOR: "1", HOME: dir, ...sshEnv, ...env }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  const waiters = new Set();
  const onData = (chunk) => {
    log += chunk;
    for (const w of waiters) w();
  };
  child.stdout.setEncoding("utf8").on("data", onData);
  child.stderr.setEncoding("utf8").on("data", onData);
  let exited = null;
  const exit = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      exited = { code, signal };
      for (const w of waiters) w();
      resolve(exited);
    })
  );

  // Resolves when the log matches `re`, counting only what came after `from`.
  const waitForLog = (re, { timeout = 20000, from = 0 } = {}) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const m = log.slice(from).match(re);
        if (m) {
          done();
          resolve(m);
        } else if (exited) {
          done();
          reject(new Error(`daemon exited (${JSON.stringify(exited)}) before ${re}:\n${log}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no ${re} in the daemon's log after ${timeout} ms:\n${log}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        waiters.delete(check);
      };
      waiters.add(check);
      check();
    });

  const url = `http://127.0.0.1:${port}`;
  const d = {
    url,
    db,
    dir,
    port,
    gen204,
    settings: all,
    log: () => log,
    logLength: () => log.length,
    waitForLog,
    sql: (text) => sqlite(db, text),
    async api(p, opts = {}) {
      const res = await fetch(url + p, { signal: AbortSignal.timeout(20000), ...opts });
      const text = await res.text();
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = text;
      }
      return { status: res.status, body };
    },
    post(p, payload) {
      return d.api(p, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(payload),
      });
    },
    // Yields a wait for the next monitor cycle to end (the live status's time
    // is written last in a cycle); taken before a kick, so that the kicked
    // cycle does not run into the next test.
    async nextCycle({ timeout = 60000 } = {}) {
      const before = (await d.api("/api/status")).body.updated_at ?? null;
      return () =>
        waitFor(async () => {
          const now = (await d.api("/api/status")).body.updated_at ?? null;
          return now !== null && now !== before;
        }, { timeout, what: "a monitor cycle" });
    },
    async stop() {
      if (!exited) {
        child.kill("SIGTERM");
        const t = setTimeout(() => child.kill("SIGKILL"), 10000);
        await exit;
        clearTimeout(t);
      }
      await gen204.close();
      fs.rmSync(dir, { recursive: true, force: true });
      return exited;
    },
  };
  try {
    await waitForLog(new RegExp(`listening — open http://127\\.0\\.0\\.1:${port}/`));
    // Fail the whole file at once, not each test by its time-out, when nothing answers.
    const res = await d.api("/", { signal: AbortSignal.timeout(10000) }).catch((e) => {
      throw new Error(`the daemon does not answer HTTP on ${url}/ (${e.message})`);
    });
    if (res.status !== 200) throw new Error(`GET / answered ${res.status}`);
    // The first cycle runs at once: three probes of gen_204 and, with a gateway, a read of the router.
    await waitFor(async () => (await d.api("/api/status")).body.updated_at, { timeout: 60000, what: "the monitor's first cycle" });
  } catch (e) {
    await d.stop();
    throw e;
  }
  return d;
}

let shared = null;

// One chromium per test file, with a fresh profile of its own; each
// openBrowser gets a new context in it (nothing shared between tests:
// cookies, storage, cache). closeBrowser ends it.
function browser() {
  if (!shared) {
    const exe = process.env.CHROMIUM || findOnPath("chromium");
    if (!exe) return Promise.reject(new Error("chromium is not installed"));
    shared = chromium.launch({ executablePath: exe, headless: true, args: CHROMIUM_ARGS, env: cleanEnv() });
    shared.catch(() => (shared = null));
  }
  return shared;
}

export async function closeBrowser() {
  const b = shared;
  shared = null;
  if (b) await (await b).close();
}

// A fresh browser context and page. `clock` freezes the page's timers until
// the test moves them on (page.clock.runFor).
export async function openBrowser({ clock = false, viewport = { width: 1280, height: 900 } } = {}) {
  const context = await (await browser()).newContext({ viewport });
  if (clock) {
    const t0 = Date.now();
    await context.clock.install({ time: t0 });
    await context.clock.pauseAt(t0 + 1000);
  }
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const requests = [];
  page.on("request", (r) => requests.push({ method: r.method(), url: r.url(), body: r.postData() }));
  return {
    context,
    page,
    errors,
    requests,
    // Requests whose path (and query) equals `p`, for the given method.
    sent: (p, method = "GET") => requests.filter((r) => r.method === method && new URL(r.url).pathname + new URL(r.url).search === p),
    close: () => context.close(),
  };
}

// Every fetch the page started before this call has been sent once it returns.
export async function settle(page) {
  await page.evaluate(() => fetch("/tailwind.css?settle").then((r) => r.text()));
}

// Loads the dashboard and waits for its first refresh to have drawn the node table.
export async function loadDashboard(page, url) {
  await page.goto(url + "/");
  await page.waitForFunction(() => !document.querySelector("#nodes-body").textContent.includes("Loading nodes…"));
  await page.waitForFunction(() => document.querySelector("#spark-meta").textContent !== "—" || document.querySelector("#spark text"));
}

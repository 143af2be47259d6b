// The simulated router (tests/support/sim-router): a real OpenSSH server on
// 127.0.0.1 whose sessions find a fake `uci`, /etc/init.d/passwall and
// PassWall's test.sh, run as root in private namespaces. Tests that need it
// skip with `routerSkip` when it cannot run here.
//
// What this module relies on (the script's header says more):
//   sim-router STATE_DIR   prints "ready port=N user=U password=P home=H key=K
//                          spare_key=S bin=B router=R" once sshd takes logins
//                          and runs until SIGTERM or until its stdin closes;
//   the daemon             runs with B first on PATH (an ssh that keeps its
//                          known hosts under H) and HOME=H;
//   R/passwall.conf        `uci show passwall`'s text; `uci set` + `uci commit`
//                          change it;
//   R/url_test             lines "ID<TAB>OUTPUT" ("*": any node);
//   R/commands.log         one JSON array per fake command run;
//   R/control/KEY.fail, .fail-next, .hang   failures and stalls of a command.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findOnPath, tempDir } from "./harness.mjs";

const SIM_ROUTER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../support/sim-router");

function skipReason() {
  try {
    fs.accessSync(SIM_ROUTER, fs.constants.X_OK);
  } catch {
    return "needs the simulated router (tests/support/sim-router is not there)";
  }
  if (typeof process.getuid === "function" && process.getuid() !== 0) {
    return "needs the simulated router, which runs only as root";
  }
  const extra = (process.env.PATH || "") + path.delimiter + "/usr/sbin" + path.delimiter + "/sbin";
  for (const tool of ["unshare", "sshd", "ssh", "ssh-keygen", "perl"]) {
    if (!findOnPath(tool, extra)) return `needs the simulated router, which needs ${tool}`;
  }
  return null;
}

// A reason to skip, or false when the router can run.
export const routerSkip = skipReason() || false;

function uciValue(v) {
  return "'" + String(v).replace(/'/g, "'\\''") + "'";
}

// `uci show passwall` for nodes [{id, remarks, address, port, type}] and the selected id.
export function passwallShow(nodes, selected) {
  const lines = ["passwall.@global[0]=global", `passwall.@global[0].enabled='1'`];
  if (selected !== undefined && selected !== null) lines.push(`passwall.@global[0].tcp_node=${uciValue(selected)}`);
  for (const n of nodes) {
    lines.push(`passwall.${n.id}=nodes`);
    for (const opt of ["remarks", "type", "address", "port"]) {
      if (n[opt] !== undefined && n[opt] !== null) lines.push(`passwall.${n.id}.${opt}=${uciValue(n[opt])}`);
    }
  }
  return lines.join("\n") + "\n";
}

// uci's quoting: 'text' pieces and \' between them.
function uciUnquote(v) {
  if (!v.startsWith("'")) return v;
  let out = "";
  for (const [, quoted, escaped, plain] of v.matchAll(/'([^']*)'|\\(.)|([^'\\]+)/gs)) out += quoted ?? escaped ?? plain;
  return out;
}

// Whole files only: the router's commands may read at any moment.
function writeWhole(file, text) {
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, text, { mode: 0o644 });
  fs.renameSync(tmp, file);
}

export async function startRouter({ nodes = [], selected = null, urlTests = {} } = {}) {
  if (routerSkip) throw new Error(routerSkip);
  const state = tempDir("corvane-router-");
  // stdin stays open: the router ends when it closes, so it cannot outlive this process.
  const child = spawn(SIM_ROUTER, [state], { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`sim-router gave no ready line:\n${out}`)), 60000);
    const onData = (chunk) => {
      out += chunk;
      const m = out.match(/^ready (.*)$/m);
      if (m) {
        clearTimeout(timer);
        resolve(Object.fromEntries(m[1].trim().split(/\s+/).map((kv) => kv.split(/=(.*)/s).slice(0, 2))));
      }
    };
    child.stdout.setEncoding("utf8").on("data", onData);
    child.stderr.setEncoding("utf8").on("data", onData);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`sim-router ended (${signal || code}) before it was ready:\n${out}`));
    });
  }).catch(async (e) => {
    child.kill("SIGTERM");
    await exited;
    fs.rmSync(state, { recursive: true, force: true });
    throw e;
  });
  for (const key of ["port", "user", "home", "key", "bin", "router"]) {
    if (!ready[key]) throw new Error(`sim-router's ready line lacks ${key}: ${out}`);
  }

  const R = ready.router;
  const urlTestLines = new Map();
  const r = {
    state,
    port: Number(ready.port),
    user: ready.user,
    home: ready.home,
    key: ready.key,
    bin: ready.bin,
    dir: R,
    // What the daemon needs to log into it.
    settings() {
      return {
        gateway_override: "127.0.0.1",
        ssh_port: String(ready.port),
        ssh_user: ready.user,
        ssh_auth_mode: "key_path",
        ssh_key_path: ready.key,
      };
    },
    // The daemon's ssh: the router's client first on PATH, its home as HOME.
    env() {
      return { PATH: ready.bin + path.delimiter + (process.env.PATH || "/usr/bin:/bin"), HOME: ready.home };
    },
    setConfig(text) {
      fs.rmSync(path.join(R, "passwall.staged"), { force: true });
      writeWhole(path.join(R, "passwall.conf"), text);
    },
    config: () => fs.readFileSync(path.join(R, "passwall.conf"), "utf8"),
    // What test.sh prints for the node ("*": any node without a line of its own).
    setUrlTest(id, output) {
      urlTestLines.set(id, String(output).replace(/\n+$/, ""));
      writeWhole(path.join(R, "url_test"), [...urlTestLines].map(([k, v]) => `${k}\t${v}\n`).join(""));
    },
    // The committed tcp_node of the first global section, or null.
    selected() {
      const lines = r.config().split("\n");
      const global = lines.map((l) => l.match(/^passwall\.([^.=]+)=global$/)).find(Boolean);
      if (!global) return null;
      const key = `passwall.${global[1]}.tcp_node=`;
      const line = lines.filter((l) => l.startsWith(key)).at(-1);
      return line === undefined ? null : uciUnquote(line.slice(key.length));
    },
    // Every fake command run so far, oldest first: its name, then its arguments.
    commands: () =>
      fs.readFileSync(path.join(R, "commands.log"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)),
    // KEY: "uci", "uci.show", "uci.set", "passwall.restart", "test.sh", …
    failNext: (key, code, stderr = "") => writeWhole(path.join(R, "control", `${key}.fail-next`), `${code}\n${stderr}`),
    hang: (key) => writeWhole(path.join(R, "control", `${key}.hang`), ""),
    release: (key) => fs.rmSync(path.join(R, "control", `${key}.hang`), { force: true }),
    async stop() {
      child.stdin.end();
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(t);
      fs.rmSync(state, { recursive: true, force: true });
    },
  };
  // The router's files belong to its account; a file written whole by root stays readable to it.
  r.setConfig(passwallShow(nodes, selected));
  for (const [id, output] of Object.entries(urlTests)) r.setUrlTest(id, output);
  return r;
}


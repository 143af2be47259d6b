// The simulated router (tests/support/sim-router): a real sshd with a fake
// `uci` and PassWall test script, run as root in a private mount namespace.
// Tests that need it skip with `routerSkip` when it cannot run here.
//
// What this module relies on:
//   sim-router STATE_DIR     runs in the foreground until SIGTERM and prints
//                            "ready port=P user=U home=H key=K" once sshd listens;
//   STATE_DIR/passwall       the text `uci show passwall` prints; the fake uci
//                            keeps the switched tcp_node in it;
//   STATE_DIR/url_test/ID    what PassWall's URL test of node ID prints.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { tempDir } from "./harness.mjs";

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

export async function startRouter({ nodes = [], selected = null, urlTests = {} } = {}) {
  if (routerSkip) throw new Error(routerSkip);
  const state = tempDir("corvane-router-");
  fs.writeFileSync(path.join(state, "passwall"), passwallShow(nodes, selected));
  fs.mkdirSync(path.join(state, "url_test"));
  const setUrlTest = (id, output) => fs.writeFileSync(path.join(state, "url_test", id), output);
  for (const [id, out] of Object.entries(urlTests)) setUrlTest(id, out);

  const child = spawn(SIM_ROUTER, [state], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`sim-router gave no ready line:\n${out}`)), 30000);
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
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`sim-router exited with ${code}:\n${out}`));
    });
  });
  const exited = new Promise((r) => child.on("exit", r));

  return {
    state,
    port: Number(ready.port),
    user: ready.user,
    home: ready.home,
    key: ready.key,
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
    env() {
      return ready.home ? { HOME: ready.home } : {};
    },
    setUrlTest,
    // The tcp_node the router holds now.
    selected() {
      const text = fs.readFileSync(path.join(state, "passwall"), "utf8");
      const m = text.match(/^passwall\.@global\[0\]\.tcp_node='?([^'\n]*)'?$/m);
      return m ? m[1] : null;
    },
    async stop() {
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(t);
      fs.rmSync(state, { recursive: true, force: true });
    },
  };
}

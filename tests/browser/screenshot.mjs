// Screenshots of the dashboard at 1280 px and 600 px wide, into screenshots/
// beside this file, from the daemon named by CORVANE_EXE with a day of sample
// probes and switches (and the simulated router's nodes, where it can run).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { closeBrowser, loadDashboard, openBrowser, startDaemon, tsAgo, waitFor } from "./lib/harness.mjs";
import { routerSkip, startRouter } from "./lib/router.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.join(here, "screenshots");
fs.mkdirSync(out, { recursive: true });

const NODES = [
  { id: "hk1", remarks: "Hong Kong 01 · IPLC", type: "Xray", address: "hk1.example.net", port: "443" },
  { id: "hk2", remarks: "Hong Kong 02", type: "Xray", address: "hk2.example.net", port: "443" },
  { id: "jp1", remarks: "Tokyo 01", type: "sing-box", address: "jp1.example.net", port: "8443" },
  { id: "sg1", remarks: "Singapore 01", type: "Trojan", address: "sg1.example.org", port: "443" },
  { id: "us1", remarks: "Los Angeles 01 with a rather long remark", type: "Hysteria2", address: "us1.example.com", port: "443" },
  { id: "de1", type: "Xray", address: "de1.example.eu", port: "443" },
];

let router = null;
if (!routerSkip) router = await startRouter({ nodes: NODES, selected: "jp1" });
else console.log(`screenshots without nodes: ${routerSkip}`);

const d = await startDaemon({ router, settings: { candidate_nodes: '["hk1","sg1"]' } });
try {
  // A day of probes every 15 minutes with two outages, and a few switches.
  const probes = [];
  for (let i = 96; i >= 0; i--) {
    const down = i === 60 || i === 59 || i === 20;
    const ms = 30 + Math.round(25 * Math.sin(i / 5) + 15 * Math.cos(i / 2.3)) + (i % 17 === 0 ? 70 : 0);
    probes.push(`(${tsAgo(i * 900)}, ${down ? 0 : 1}, ${down ? "NULL" : Math.max(8, ms)}, 'jp1')`);
  }
  await d.sql(`DELETE FROM probe_log;
    INSERT INTO probe_log(ts, reachable, latency_ms, selected_node) VALUES ${probes.join(",")};
    INSERT INTO switch_history(ts, from_node, to_node, reason, latency_ms) VALUES
      (${tsAgo(3 * 3600)}, 'hk1', 'jp1', 'gen204_unreachable', NULL),
      (${tsAgo(26 * 3600)}, 'sg1', 'hk1', 'manual', NULL),
      (${tsAgo(4 * 86400)}, 'hk2', 'sg1', 'gen204_unreachable', NULL);`);
  if (router) {
    await waitFor(async () => (await d.api("/api/nodes")).body.nodes?.length === NODES.length, { what: "the router's nodes" });
  }

  for (const width of [1280, 600]) {
    const b = await openBrowser({ viewport: { width, height: 900 } });
    try {
      await loadDashboard(b.page, d.url);
      const shot = async (name) => {
        const file = path.join(out, `${name}-${width}.png`);
        await b.page.screenshot({ path: file, fullPage: true });
        console.log(file);
      };
      await shot("dashboard");
      const loaded = {
        history: () => !document.querySelector("#history-body").textContent.includes("Loading…"),
        settings: () => document.querySelector("#detected-gw").textContent !== "—",
      };
      for (const [tab, done] of Object.entries(loaded)) {
        await b.page.locator(`.tab[data-tab="${tab}"]`).click();
        await b.page.waitForFunction(done);
        await shot(tab);
      }
    } finally {
      await b.close();
    }
  }
} finally {
  await closeBrowser();
  await d.stop();
  await router?.stop();
}

// The page as served: first paint, status and statistics, tabs, refresh
// timer, check now, API tab and the failure displays.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { closeBrowser, loadDashboard, openBrowser, settle, startDaemon, tsAgo } from "./lib/harness.mjs";

const T = { timeout: 60000 };
let d;

before(async () => {
  d = await startDaemon({ settings: { candidate_nodes: '["n1","n2"]' } });
});
after(async () => {
  await closeBrowser();
  await d?.stop();
});

async function withBrowser(opts, fn) {
  const b = await openBrowser(opts);
  try {
    await fn(b);
    assert.deepEqual(b.errors, [], "no script errors");
  } finally {
    await b.close();
  }
}

const text = (page, sel) => page.locator(sel).textContent();

test("the page loads with the dashboard tab and 15s chosen, from the daemon alone", T, async () => {
  const html = (await d.api("/")).body;
  assert.match(html, /class="seg-btn seg-on" data-ms="15000">15s</);
  assert.match(html, /class="tab tab-active" data-tab="dashboard">Dashboard</);

  await withBrowser({}, async ({ page, requests }) => {
    await loadDashboard(page, d.url);
    assert.equal(await page.title(), "Corvane");
    assert.deepEqual(await page.locator(".seg-on").allTextContents(), ["15s"]);
    assert.deepEqual(await page.locator(".tab-active").allTextContents(), ["Dashboard"]);
    for (const [id, visible] of [["dashboard", true], ["history", false], ["settings", false], ["api", false]]) {
      assert.equal(await page.locator(`#tab-${id}`).isVisible(), visible, `#tab-${id}`);
    }
    const foreign = requests.filter((r) => !r.url.startsWith(d.url + "/") && !r.url.startsWith("data:"));
    assert.deepEqual(foreign, [], "nothing fetched from outside the daemon");
    for (const p of ["/app.js", "/tailwind.css", "/api/nodes", "/api/status", "/api/stats", "/api/history?days=2"]) {
      assert.ok(requests.some((r) => r.url === d.url + p), `requested ${p}`);
    }
  });
});

test("statistics, the candidate count and the empty node table fill from the API", T, async () => {
  // Known probes and switches in place of the monitor's own.
  await d.sql(`DELETE FROM probe_log; DELETE FROM switch_history;
    INSERT INTO probe_log(ts, reachable, latency_ms) VALUES (${tsAgo(300)}, 1, 10), (${tsAgo(200)}, 1, 15), (${tsAgo(100)}, 0, NULL);
    INSERT INTO switch_history(ts, from_node, to_node, reason) VALUES
      (${tsAgo(7200)}, 'a', 'b', 'manual'), (${tsAgo(3 * 86400)}, 'b', 'c', 'gen204_unreachable'),
      (${tsAgo(30 * 86400)}, 'c', 'a', 'manual');`);

  await withBrowser({}, async ({ page }) => {
    await loadDashboard(page, d.url);
    await page.waitForFunction(() => document.querySelector("#s-uptime").textContent !== "—");
    const expected = {
      "#s-uptime": "66.7%",
      "#s-avg": "avg 13 ms",
      "#s-sw24": "1 / 2 / 3",
      "#s-swwin": "24h / 7d / 90d",
      "#node-count": "· 0",
      "#nodes-body": "No nodes match.",
      "#cand-count": "2 auto",
    };
    for (const [sel, want] of Object.entries(expected)) assert.equal(await text(page, sel), want, sel);
    assert.equal(await page.locator("#auto-toggle").isChecked(), true);
    assert.equal(await page.locator("#jump-selected").isVisible(), false);
  });

  // An empty log: no uptime, no average.
  await d.sql("DELETE FROM probe_log;");
  await withBrowser({}, async ({ page }) => {
    await loadDashboard(page, d.url);
    await page.waitForFunction(() => document.querySelector("#s-sw24").textContent !== "—");
    assert.equal(await text(page, "#s-uptime"), "—");
    assert.equal(await text(page, "#s-avg"), "avg —");
  });
});

test("the status line fills from the monitor's first cycle", T, async () => {
  const status = (await d.api("/api/status")).body;
  assert.deepEqual(Object.keys(status), [
    "lan_ip", "machine_name", "gateway_ip", "gen204_ping_ms", "healthy", "hosts",
    "selected_node", "selected_label", "updated_at", "note", "generated_at",
  ]);
  assert.equal(status.healthy, true, "the local gen_204 answered the monitor");
  assert.ok(d.gen204.hits() >= 3, "three probes of the local gen_204");
  assert.match(status.note, /^healthy \(\d+ ms\)$/);

  await withBrowser({}, async ({ page }) => {
    await loadDashboard(page, d.url);
    await page.waitForFunction(() => document.querySelector("#machine-line").textContent !== "—");
    const time = (ts) => ts.replace("T", " ").replace(/\.\d+Z$/, "").replace("Z", "");
    const expected = {
      "#machine-line": `${status.machine_name} · ${status.lan_ip || "?"} → gw 127.0.0.1`,
      "#foot-host": status.machine_name,
      "#s-latency": `${status.gen204_ping_ms} ms`,
      "#s-gateway": "127.0.0.1",
      "#s-selected": "—",
      "#s-selected-host": "on router",
      "#s-updated": time(status.updated_at),
      "#note-line": status.note,
    };
    for (const [sel, want] of Object.entries(expected)) assert.equal(await text(page, sel), want, sel);
    assert.match(await text(page, "#s-updated"), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(await page.locator("#health-dot").getAttribute("class"), "dot dot-green");
    assert.equal(await page.locator("#health-dot").getAttribute("title"), "online");
  });
});

test("the tabs show one panel each and load their data on every opening", T, async () => {
  await withBrowser({}, async ({ page, sent }) => {
    await loadDashboard(page, d.url);
    const panels = ["dashboard", "history", "settings", "api"];
    for (const [tab, request] of [["history", "/api/history?days=90"], ["settings", "/api/settings"], ["api", "/api/status"], ["history", "/api/history?days=90"], ["dashboard", null]]) {
      const before = request ? sent(request).length : 0;
      await page.locator(`.tab[data-tab="${tab}"]`).click();
      for (const p of panels) assert.equal(await page.locator(`#tab-${p}`).isVisible(), p === tab, `${tab}: #tab-${p}`);
      assert.deepEqual(await page.locator(".tab-active").allTextContents(), [await page.locator(`.tab[data-tab="${tab}"]`).textContent()]);
      if (request) {
        await settle(page);
        assert.equal(sent(request).length, before + 1, `${tab} loads ${request}`);
      }
    }
  });
});

test("the API tab shows the status URL and the live answer indented by two blanks", T, async () => {
  await withBrowser({}, async ({ page }) => {
    await loadDashboard(page, d.url);
    await page.locator('.tab[data-tab="api"]').click();
    await page.waitForFunction(() => document.querySelector("#api-sample").textContent.startsWith("{"));
    assert.equal(await text(page, "#api-url"), `GET ${d.url}/api/status`);
    const sample = await text(page, "#api-sample");
    const shown = JSON.parse(sample);
    assert.equal(sample, JSON.stringify(shown, null, 2));
    // The report is built afresh for each request: only its time of building differs.
    const live = (await d.api("/api/status")).body;
    assert.deepEqual({ ...shown, generated_at: null }, { ...live, generated_at: null });
  });
});

test("the refresh timer reloads status, statistics and chart; another period replaces it; off stops it", T, async () => {
  await withBrowser({ clock: true }, async ({ page, sent }) => {
    await loadDashboard(page, d.url);
    await settle(page);
    const count = () => ["/api/status", "/api/stats", "/api/history?days=2", "/api/nodes"].map((p) => sent(p).length);
    assert.deepEqual(count(), [1, 1, 1, 1]);

    await page.clock.runFor(14999);
    await settle(page);
    assert.deepEqual(count(), [1, 1, 1, 1]);
    await page.clock.runFor(1);
    await settle(page);
    assert.deepEqual(count(), [2, 2, 2, 1], "every 15 s, without the node table");

    await page.locator('.seg-btn[data-ms="30000"]').click();
    assert.deepEqual(await page.locator(".seg-on").allTextContents(), ["30s"]);
    await page.clock.runFor(29999);
    await settle(page);
    assert.deepEqual(count(), [2, 2, 2, 1]);
    await page.clock.runFor(1);
    await settle(page);
    assert.deepEqual(count(), [3, 3, 3, 1]);

    await page.locator('.seg-btn[data-ms="0"]').click();
    assert.deepEqual(await page.locator(".seg-on").allTextContents(), ["off"]);
    await page.clock.runFor(10 * 60000);
    await settle(page);
    assert.deepEqual(count(), [3, 3, 3, 1], "off: no periodic load");
  });
});

test("check now asks for a check, refreshes 1500 ms later and restores its label at 1600 ms", T, async () => {
  const cycle = await d.nextCycle();
  await withBrowser({ clock: true }, async ({ page, sent }) => {
    await loadDashboard(page, d.url);
    await settle(page);
    const btn = page.locator("#refresh-btn");
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/check-now"));
    await btn.click();
    assert.equal(await btn.textContent(), "↻ …");
    const res = await answered;
    assert.equal(res.request().method(), "POST");
    assert.equal(res.request().postData(), null, "no body");
    assert.equal(res.request().headers()["content-type"], undefined, "and no Content-Type");
    assert.equal(res.status(), 200);
    await settle(page);
    await page.clock.runFor(1499);
    await settle(page);
    assert.equal(sent("/api/nodes").length, 1);
    await page.clock.runFor(1);
    await settle(page);
    assert.equal(sent("/api/nodes").length, 2, "refreshAll after 1500 ms");
    await page.clock.runFor(99);
    assert.equal(await btn.textContent(), "↻ …");
    await page.clock.runFor(1);
    assert.equal(await btn.textContent(), "↻ Check");
  });
  await cycle(); // the check asked for ends before the next test
});

test("check now wakes the monitor, whose new cycle the page shows", T, async () => {
  await withBrowser({}, async ({ page }) => {
    await loadDashboard(page, d.url);
    await page.waitForFunction(() => document.querySelector("#s-updated").textContent !== "—");
    const shownBefore = await text(page, "#s-updated");
    const before = { log: d.logLength(), hits: d.gen204.hits(), probes: (await d.api("/api/stats")).body.probes };
    const cycle = await d.nextCycle();
    await page.locator("#refresh-btn").click();
    await d.waitForLog(/monitor kicked: running an immediate cycle/, { from: before.log });
    await cycle();
    assert.equal(d.gen204.hits(), before.hits + 3, "the new cycle probed gen_204 three times");
    assert.equal((await d.api("/api/stats")).body.probes, before.probes + 1, "and recorded its probe");
    const status = (await d.api("/api/status")).body;
    const time = status.updated_at.replace("T", " ").replace(/\.\d+Z$/, "").replace("Z", "");
    // The refresh 1500 ms after the check shows the new cycle (equal texts when both fell in one second).
    await page.waitForFunction((want) => document.querySelector("#s-updated").textContent === want, time);
    assert.ok(time >= shownBefore);
  });
});

test("failed loads: a red dot, an error row in the node table, the status text of a plain-text rejection", T, async () => {
  const cycle = await d.nextCycle();
  await withBrowser({ clock: true }, async ({ page }) => {
    // A status load that fails turns the dot red and changes nothing else.
    await page.route("**/api/status", (r) => r.abort());
    await loadDashboard(page, d.url);
    await page.waitForFunction(() => document.querySelector("#health-dot").className === "dot dot-red");
    assert.equal(await page.locator("#health-dot").getAttribute("title"), "status");
    assert.equal(await text(page, "#machine-line"), "—");
    assert.equal(await text(page, "#note-line"), "—");

    await page.route("**/api/nodes", (r) =>
      r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"<b>db</b> down","ok":false}' })
    );
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/check-now"));
    await page.locator("#refresh-btn").click();
    await answered;
    await settle(page);
    await page.clock.runFor(1500);
    const cell = page.locator("#nodes-body td.empty.err");
    await cell.waitFor();
    assert.equal(await cell.textContent(), "<b>db</b> down");
    assert.equal(await cell.getAttribute("colspan"), "6");

    // The real daemon's own 400 for an unreadable day count has a plain-text body.
    await page.locator('.tab[data-tab="history"]').click();
    await page.locator("#history-range").evaluate((s) => {
      s.options[0].value = "seven";
      s.value = "seven";
      s.dispatchEvent(new Event("change"));
    });
    const err = page.locator("#history-body td.empty.err");
    await err.waitFor();
    assert.equal(await err.textContent(), "Bad Request");
    assert.equal(await err.getAttribute("colspan"), "5");
  });
  await cycle();
});

test("the stylesheet's breakpoints and the checked master toggle", T, async () => {
  await withBrowser({ viewport: { width: 1280, height: 900 } }, async ({ page }) => {
    await loadDashboard(page, d.url);
    const columns = (sel) => page.locator(sel).first().evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
    const look = () =>
      page.evaluate(() => ({
        track: getComputedStyle(document.querySelector(".switch-track")).backgroundColor,
        thumb: getComputedStyle(document.querySelector(".switch-thumb")).transform,
        label: getComputedStyle(document.querySelector(".switch-label")).color,
        box: getComputedStyle(document.querySelector("#auto-toggle")).display,
      }));
    assert.equal(await page.locator("#auto-toggle").isChecked(), true);
    await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
    assert.deepEqual(await look(), {
      track: "rgb(16, 185, 129)",
      thumb: "matrix(1, 0, 0, 1, 17, 0)",
      label: "rgb(34, 211, 168)",
      box: "none",
    });
    assert.equal(await page.locator(".grid th").first().evaluate((el) => getComputedStyle(el).position), "sticky");
    assert.equal(await page.locator(".table-scroll").first().evaluate((el) => getComputedStyle(el).maxHeight), "560px");

    for (const [width, stats, row3, span2] of [[1280, 5, 3, "span 2"], [821, 5, 3, "span 2"], [820, 2, 3, "span 2"], [641, 2, 3, "span 2"], [640, 2, 1, "span 1"]]) {
      await page.setViewportSize({ width, height: 900 });
      await page.locator('.tab[data-tab="dashboard"]').click();
      assert.equal(await columns(".stat-strip"), stats, `${width}: stat columns`);
      await page.locator('.tab[data-tab="settings"]').click();
      assert.equal(await columns(".row3"), row3, `${width}: form columns`);
      assert.equal(await page.locator(".span2").first().evaluate((el) => getComputedStyle(el).gridColumnStart), span2, `${width}: span2`);
    }
  });
});

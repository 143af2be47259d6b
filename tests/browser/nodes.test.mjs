// The node table against the simulated router: sorting, filters, the jump
// chip, candidate ticks, the master toggle, manual switch, node test, Test SSH.
// The table lists what the monitor last read from the router.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { closeBrowser, loadDashboard, openBrowser, settle, startDaemon, waitFor } from "./lib/harness.mjs";
import { routerSkip, startRouter } from "./lib/router.mjs";

// Each test names its reason to skip, so that the summary counts them.
const T = { timeout: 90000, skip: routerSkip };
// uci shows a single quote in an escaped form that the daemon keeps, so none here.
const EVIL = `<img src=x onerror="window.__pwned=1">Evil &amp; "co"`;
// The router lists them by label: xss, hk1, us4, sg3, jp2. jp2 is selected.
const NODES = [
  { id: "hk1", remarks: "Hong Kong 1", type: "Xray", address: "proxy-b.example.net", port: "443" },
  { id: "jp2", remarks: "Tokyo 2", type: "sing-box", address: "proxy-d.example.net", port: "443" },
  { id: "sg3", remarks: "Singapore 3", type: "Xray", address: "proxy-a.example.net", port: "443" },
  { id: "us4", type: "Trojan", address: "proxy-c.example.net", port: "8443" },
  { id: "xss", remarks: EVIL },
];

describe("node table", () => {
  let router;
  let d;

  before(async () => {
    if (routerSkip) return;
    router = await startRouter({
      nodes: NODES,
      selected: "jp2",
      urlTests: { hk1: "200:0.0425", sg3: "200:n/a", us4: "000:0.000000" },
    });
    d = await startDaemon({ router, settings: { candidate_nodes: '["us4","hk1"]' } });
    assert.equal((await d.api("/api/nodes")).body.nodes.length, NODES.length, "the monitor's first cycle read the router");
  });
  after(async () => {
    await closeBrowser();
    await d?.stop();
    await router?.stop();
  });

  // Every test starts from jp2 selected, us4 and hk1 ticked, automatic failover on.
  async function reset() {
    if (router.selected() !== "jp2" || (await d.api("/api/nodes")).body.selected !== "jp2") {
      const cycle = await d.nextCycle();
      assert.equal((await d.post("/api/switch", { node_id: "jp2" })).status, 200);
      await cycle(); // the switch woke the monitor
    }
    assert.equal((await d.post("/api/auto", { auto_switch_enabled: true, candidate_nodes: ["us4", "hk1"] })).status, 200);
  }

  // Saves the settings with a gateway that is no address (so no SSH target),
  // runs fn, and restores them; each save wakes the monitor, whose cycle ends first.
  async function withoutGateway(fn) {
    const s = (await d.api("/api/settings")).body.settings;
    let cycle = await d.nextCycle();
    assert.equal((await d.post("/api/settings", { ...s, gateway_override: "not-an-ip" })).status, 200);
    await cycle();
    try {
      await fn();
    } finally {
      cycle = await d.nextCycle();
      assert.equal((await d.post("/api/settings", { ...s, gateway_override: "127.0.0.1" })).status, 200);
      await cycle();
    }
  }

  async function withDashboard(opts, fn) {
    await reset();
    const b = await openBrowser(opts);
    try {
      await loadDashboard(b.page, d.url);
      await fn(b);
      assert.deepEqual(b.errors, [], "no script errors");
      assert.equal(await b.page.evaluate(() => window.__pwned), undefined, "no label became markup");
    } finally {
      await b.close();
    }
  }

  const rowIds = (page) => page.locator("#nodes-body input.cand").evaluateAll((els) => els.map((e) => e.dataset.id));

  test("nodes fill the table with the selected node loud and first, every router text as text", T, async () => {
    await withDashboard({}, async ({ page }) => {
      assert.equal(await page.locator("#node-count").textContent(), "· 5");
      assert.equal(await page.locator("#cand-count").textContent(), "2 auto");
      assert.deepEqual(await rowIds(page), ["jp2", "xss", "hk1", "us4", "sg3"]);
      const rows = await page.locator("#nodes-body tr").evaluateAll((trs) =>
        trs.map((tr) => ({
          id: tr.id,
          cls: tr.className,
          checked: tr.querySelector("input.cand").checked,
          label: tr.cells[1].textContent,
          kind: tr.cells[2].textContent,
          host: tr.cells[3].textContent,
          badge: tr.cells[4].querySelector(".badge").className + ":" + tr.cells[4].textContent,
          action: tr.querySelector("button[data-node]").className + ":" + tr.querySelector("button[data-node]").textContent,
        }))
      );
      assert.deepEqual(rows[0], {
        id: "sel-row", cls: "row-sel", checked: false, label: "▶ NOWTokyo 2", kind: "sing-box", host: "proxy-d.example.net",
        badge: "badge badge-active:● ACTIVE NOW", action: "btn btn-mini is-off:in use",
      });
      assert.deepEqual(rows[1], {
        id: "", cls: "", checked: false, label: EVIL, kind: "", host: "",
        badge: "badge badge-gray:idle", action: "btn btn-mini:Switch",
      });
      assert.deepEqual(rows.map((r) => [r.checked, r.badge]).slice(2), [
        [true, "badge badge-blue:candidate"], [true, "badge badge-blue:candidate"], [false, "badge badge-gray:idle"],
      ]);
      assert.equal(await page.locator("#nodes-body img").count(), 0);
      assert.equal(await page.locator("#sel-row .ndot.ndot-on").count(), 1);
      assert.equal(await page.locator("#jump-selected").isVisible(), true);
      assert.equal(await page.locator("#jump-selected .js-label").textContent(), "Tokyo 2");
      assert.equal(await page.locator("#s-selected").textContent(), "Tokyo 2");
      assert.equal(await page.locator("#s-selected-host").textContent(), "proxy-d.example.net");
      assert.deepEqual(
        await page.locator("#kind-filter option").evaluateAll((os) => os.map((o) => [o.value, o.textContent])),
        [["", "all types"], ["Trojan", "Trojan"], ["Xray", "Xray"], ["sing-box", "sing-box"]]
      );
    });
  });

  test("sorting by each column, both ways, keeps the selected node first", T, async () => {
    await withDashboard({}, async ({ page }) => {
      const cases = [
        ["label", -1, ["jp2", "sg3", "us4", "hk1", "xss"]],
        ["label", 1, ["jp2", "xss", "hk1", "us4", "sg3"]],
        ["kind", 1, ["jp2", "xss", "us4", "hk1", "sg3"]],
        ["kind", -1, ["jp2", "hk1", "sg3", "us4", "xss"]],
        ["host", 1, ["jp2", "xss", "sg3", "hk1", "us4"]],
        ["host", -1, ["jp2", "us4", "hk1", "sg3", "xss"]],
        ["auto", 1, ["jp2", "hk1", "us4", "xss", "sg3"]],
        ["auto", -1, ["jp2", "xss", "sg3", "hk1", "us4"]],
        ["status", 1, ["jp2", "hk1", "us4", "xss", "sg3"]],
        ["status", -1, ["jp2", "xss", "sg3", "hk1", "us4"]],
      ];
      for (const [key, dir, order] of cases) {
        await page.locator(`th[data-sort="${key}"]`).click();
        assert.deepEqual(await rowIds(page), order, `${key} ${dir}`);
        const heads = await page.locator("th.th-sort").evaluateAll((ths) => ths.map((t) => [t.textContent, t.classList.contains("th-active")]));
        const want = [["auto", "auto"], ["label", "Node"], ["kind", "Type"], ["host", "Host"], ["status", "Status"]].map(([k, n]) =>
          k === key ? [`${n} ${dir === 1 ? "▾" : "▴"}`, true] : [n, false]
        );
        assert.deepEqual(heads, want, `${key} ${dir}: head`);
      }
    });
  });

  test("the filter and the type list, the jump chip with \" (filtered out)\", and the jump back", T, async () => {
    await withDashboard({}, async ({ page }) => {
      const label = page.locator("#jump-selected .js-label");
      const search = page.locator("#node-search");
      await search.fill("PROXY-");
      assert.deepEqual(await rowIds(page), ["jp2", "hk1", "us4", "sg3"], "hosts match without case");
      await search.fill("kong");
      assert.deepEqual(await rowIds(page), ["hk1"]);
      assert.equal(await label.textContent(), "Tokyo 2 (filtered out)");
      await search.fill("tokyo");
      assert.equal(await label.textContent(), "Tokyo 2");
      await search.fill("nothing like it");
      assert.equal(await page.locator("#nodes-body").textContent(), "No nodes match.");
      assert.equal(await page.locator("#nodes-body td.empty").getAttribute("colspan"), "6");
      await search.fill("");
      await page.locator("#kind-filter").selectOption("Xray");
      assert.deepEqual(await rowIds(page), ["hk1", "sg3"]);
      assert.equal(await label.textContent(), "Tokyo 2 (filtered out)");
      await search.fill("sing");
      assert.deepEqual(await rowIds(page), ["sg3"], "both filters at once");

      await page.locator("#jump-selected").click();
      assert.equal(await search.inputValue(), "");
      assert.equal(await page.locator("#kind-filter").inputValue(), "");
      assert.deepEqual(await rowIds(page), ["jp2", "xss", "hk1", "us4", "sg3"]);
      assert.equal(await label.textContent(), "Tokyo 2");
      assert.equal(await page.locator("#sel-row").getAttribute("class"), "row-sel flash");
    });
  });

  test("three quick ticks send one /api/auto request 500 ms after the last; the message goes 2 s later", T, async () => {
    await withDashboard({ clock: true }, async ({ page, sent }) => {
      const state = page.locator("#auto-save-state");
      await page.locator('input.cand[data-id="hk1"]').uncheck();
      await page.locator('input.cand[data-id="sg3"]').check();
      await page.locator('input.cand[data-id="xss"]').check();
      assert.equal(await state.textContent(), "saving…");
      assert.equal(await page.locator("#cand-count").textContent(), "3 auto");
      await page.clock.runFor(499);
      await settle(page);
      assert.equal(sent("/api/auto", "POST").length, 0);
      const request = page.waitForRequest((r) => r.url().endsWith("/api/auto"));
      await page.clock.runFor(1);
      const req = await request;
      assert.equal(req.headers()["content-type"], "application/json");
      assert.deepEqual(JSON.parse(req.postData()), { auto_switch_enabled: true, candidate_nodes: ["us4", "sg3", "xss"] });
      await page.waitForFunction(() => document.querySelector("#auto-save-state").textContent === "saved ✓");
      await settle(page);
      assert.equal(sent("/api/auto", "POST").length, 1);
      assert.deepEqual((await d.api("/api/nodes")).body.candidate_nodes, ["us4", "sg3", "xss"]);
      assert.equal(await page.locator('#nodes-body tr:has(input[data-id="sg3"]) .badge').textContent(), "idle", "badges wait for the next redraw");
      await page.clock.runFor(1999);
      assert.equal(await state.textContent(), "saved ✓");
      await page.clock.runFor(1);
      assert.equal(await state.textContent(), "");
    });
  });

  test("the master toggle saves at once", T, async () => {
    await withDashboard({ clock: true }, async ({ page }) => {
      assert.equal(await page.locator("#auto-toggle").isChecked(), true);
      const request = page.waitForRequest((r) => r.url().endsWith("/api/auto"));
      await page.locator("label.switch").click();
      const req = await request;
      assert.deepEqual(JSON.parse(req.postData()), { auto_switch_enabled: false, candidate_nodes: ["us4", "hk1"] });
      await page.waitForFunction(() => document.querySelector("#auto-save-state").textContent === "saved ✓");
      assert.equal((await d.api("/api/nodes")).body.auto_switch_enabled, false);
    });
  });

  test("a node test runs the router's URL test and shows the latency, \"ok\", \"fail\" and, without a gateway, \"error\" with the message", T, async () => {
    await withDashboard({}, async ({ page }) => {
      const probes = async () => (await d.api("/api/stats")).body.probes;
      const before = await probes();

      // The router holds the test until released: the row shows it running.
      router.hang("test.sh");
      const btn = page.locator('button[data-test="hk1"]');
      const result = page.locator('[data-test-result="hk1"]');
      const spark = page.waitForRequest((r) => r.url().endsWith("/api/history?days=2"));
      try {
        await btn.click();
        await waitFor(() => router.commands().some((c) => c[0] === "test.sh"), { what: "the URL test on the router" });
        assert.equal(await btn.textContent(), "…");
        assert.equal(await btn.isDisabled(), true);
        assert.equal(await result.getAttribute("class"), "test-result muted");
      } finally {
        router.release("test.sh");
      }
      await page.waitForFunction(() => document.querySelector('[data-test-result="hk1"]').textContent !== "");
      assert.equal(await result.textContent(), "43 ms");
      assert.equal(await result.getAttribute("class"), "test-result ok");
      assert.equal(await btn.textContent(), "Test");
      assert.equal(await btn.isDisabled(), false);
      assert.deepEqual(router.commands().filter((c) => c[0] === "test.sh"), [["test.sh", "url_test_node", "hk1", "urltest_node"]]);
      await spark; // the chart reloads with the new sample
      assert.equal(await probes(), before + 1);
      assert.equal(await d.sql("SELECT reachable, latency_ms, selected_node FROM probe_log ORDER BY id DESC LIMIT 1;"), "1|43|hk1\n");

      for (const [id, text, cls] of [["sg3", "ok", "test-result ok"], ["us4", "fail", "test-result err"]]) {
        await page.locator(`button[data-test="${id}"]`).click();
        const span = page.locator(`[data-test-result="${id}"]`);
        await page.waitForFunction((i) => document.querySelector(`[data-test-result="${i}"]`).textContent !== "", id);
        assert.equal(await span.textContent(), text, id);
        assert.equal(await span.getAttribute("class"), cls, id);
      }

      await withoutGateway(async () => {
        await page.locator('button[data-test="hk1"]').click();
        await page.waitForFunction(() => document.querySelector('[data-test-result="hk1"]').textContent !== "");
        assert.equal(await result.textContent(), "error");
        assert.equal(await result.getAttribute("class"), "test-result err");
        assert.equal(await result.getAttribute("title"), "no gateway/ssh configured yet");
      });
    });
  });

  test("a manual switch asks first, switches the router and redraws; a failure is told and restores the button", T, async () => {
    await withDashboard({}, async ({ page, sent }) => {
      const dialogs = [];
      let answer = false;
      page.on("dialog", (dlg) => {
        dialogs.push([dlg.type(), dlg.message()]);
        if (dlg.type() === "confirm" && answer) dlg.accept();
        else dlg.dismiss();
      });
      const btn = page.locator('button[data-node="hk1"]');
      await btn.click();
      await settle(page);
      assert.deepEqual(dialogs, [["confirm", 'Switch the router to "Hong Kong 1" now?']]);
      assert.equal(sent("/api/switch", "POST").length, 0, "a refusal sends nothing");
      assert.equal(await btn.textContent(), "Switch");

      answer = true;
      const mark = router.commands().length;
      const cycle = await d.nextCycle();
      const request = page.waitForRequest((r) => r.url().endsWith("/api/switch"));
      await btn.click();
      assert.deepEqual(JSON.parse((await request).postData()), { node_id: "hk1" });
      await page.waitForFunction(() => document.querySelector('#sel-row input.cand')?.dataset.id === "hk1");
      assert.equal(router.selected(), "hk1");
      const changes = router.commands().slice(mark).filter((c) => c[0] === "passwall" || ["set", "commit"].includes(c[1]));
      assert.deepEqual(changes, [
        ["uci", "set", "passwall.@global[0].tcp_node=hk1"],
        ["uci", "set", "passwall.@global[0].node=hk1"],
        ["uci", "commit", "passwall"],
        ["passwall", "restart"],
      ]);
      assert.equal(await page.locator('button[data-node="hk1"]').textContent(), "in use");
      assert.equal(await page.locator("#jump-selected .js-label").textContent(), "Hong Kong 1");
      assert.deepEqual((await rowIds(page))[0], "hk1");
      await page.waitForFunction(() => document.querySelector("#s-selected").textContent === "Hong Kong 1");
      assert.equal(await page.locator("#s-selected-host").textContent(), "proxy-b.example.net");
      await cycle(); // the switch woke the monitor

      // The history shows the switch by labels.
      await page.locator('.tab[data-tab="history"]').click();
      await page.waitForFunction(() => document.querySelector("#history-body .badge-blue"));
      const first = await page.locator("#history-body tr").first().locator("td").allTextContents();
      assert.deepEqual(first.slice(1), ["Tokyo 2", "Hong Kong 1", "manual", "—"]);
      await page.locator('.tab[data-tab="dashboard"]').click();

      await withoutGateway(async () => {
        dialogs.length = 0;
        const sg3 = page.locator('button[data-node="sg3"]');
        await sg3.click();
        await page.waitForFunction(() => document.querySelector('button[data-node="sg3"]').textContent === "Switch");
        assert.deepEqual(dialogs, [
          ["confirm", 'Switch the router to "Singapore 3" now?'],
          ["alert", "Switch failed: no gateway/ssh configured yet"],
        ]);
        assert.equal(await sg3.getAttribute("class"), "btn btn-mini");
        assert.equal(router.selected(), "hk1");
      });
    });
  });

  test("Test SSH counts the router's nodes and reloads the table; a failing uci shows its message", T, async () => {
    await withDashboard({}, async ({ page, sent }) => {
      await page.locator('.tab[data-tab="settings"]').click();
      const result = page.locator("#test-ssh-result");
      const run = async () => {
        await page.locator("#test-ssh-btn").click();
        await page.waitForFunction(() => document.querySelector("#test-ssh-result").textContent !== "testing…");
      };
      await run();
      assert.equal(await result.textContent(), "OK ✓  5 nodes, selected: jp2");
      assert.equal(await result.getAttribute("class"), "ok");
      await settle(page);
      assert.equal(sent("/api/nodes").length, 2);

      router.failNext("uci.show", 1, "uci: Entry not found\n");
      await run();
      assert.equal(await result.textContent(), "Failed: ssh exited with status 1: uci: Entry not found");
      assert.equal(await result.getAttribute("class"), "err");
      await settle(page);
      assert.equal(sent("/api/nodes").length, 2, "no reload after a failure");
    });
  });
});


// The history tab: switch rows written into the database, their badges, the range list.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { closeBrowser, loadDashboard, openBrowser, startDaemon, tsAgo } from "./lib/harness.mjs";

const T = { timeout: 60000 };
const EVIL = `<img src=x onerror="window.__pwned=1">`;
let d;

before(async () => {
  d = await startDaemon();
  // Known rows in place of the monitor's own, a start of the daemon among them.
  await d.sql(`DELETE FROM switch_history;
    INSERT INTO switch_history(ts, from_node, to_node, reason, latency_ms) VALUES
    (${tsAgo(60)}, NULL, NULL, 'startup', NULL),
    (${tsAgo(3600)}, 'hk1', 'jp2', 'manual', NULL),
    (${tsAgo(7200)}, 'jp2', 'sg3', 'gen204_unreachable', 1234),
    (${tsAgo(10800)}, '${EVIL.replace(/'/g, "''")}', NULL, '<b>odd</b>', NULL),
    (${tsAgo(10 * 86400)}, 'sg3', 'hk1', 'manual', NULL),
    (${tsAgo(40 * 86400)}, 'hk1', 'sg3', 'manual', NULL);`);
});
after(async () => {
  await closeBrowser();
  await d?.stop();
});

async function historyRows(page) {
  return page.locator("#history-body tr").evaluateAll((rows) =>
    rows.map((tr) => [...tr.cells].map((td) => {
      const badge = td.querySelector(".badge");
      return badge ? `${badge.className}:${badge.textContent}` : td.textContent;
    }))
  );
}

async function openHistory(page) {
  await loadDashboard(page, d.url);
  await page.locator('.tab[data-tab="history"]').click();
  await page.waitForFunction(() => !document.querySelector("#history-body").textContent.includes("Loading…"));
}

test("switches newest first, with times, labels, reason badges and latencies", T, async () => {
  const b = await openBrowser();
  try {
    await openHistory(b.page);
    const switches = (await d.api("/api/history?days=90")).body.switches;
    const time = (ts) => ts.replace("T", " ").replace(/\.\d+Z$/, "");
    const rows = await historyRows(b.page);
    assert.deepEqual(rows, [
      [time(switches[0].ts), "—", "—", "badge badge-gray:startup", "—"],
      [time(switches[1].ts), "hk1", "jp2", "badge badge-blue:manual", "—"],
      [time(switches[2].ts), "jp2", "sg3", "badge badge-red:auto", "1234 ms"],
      [time(switches[3].ts), EVIL, "—", "badge badge-gray:<b>odd</b>", "—"],
      [time(switches[4].ts), "sg3", "hk1", "badge badge-blue:manual", "—"],
      [time(switches[5].ts), "hk1", "sg3", "badge badge-blue:manual", "—"],
    ]);
    assert.match(rows[0][0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(await b.page.locator("#history-body img, #history-body b").count(), 0, "server texts never become markup");
    assert.equal(await b.page.evaluate(() => window.__pwned), undefined);
    const classes = await b.page.locator("#history-body tr").first().locator("td").evaluateAll((tds) => tds.map((t) => t.className));
    assert.deepEqual(classes, ["mono muted nowrap", "", "em", "", "mono"]);
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

test("the range list reloads 7, 30 or 90 days; an empty range says so", T, async () => {
  const b = await openBrowser();
  try {
    await openHistory(b.page);
    const range = b.page.locator("#history-range");
    assert.equal(await range.inputValue(), "90");
    for (const [days, count] of [["7", 4], ["30", 5], ["90", 6]]) {
      await range.selectOption(days);
      await b.page.waitForFunction((n) => document.querySelectorAll("#history-body tr").length === n && !document.querySelector("#history-body .empty"), count);
    }
    await d.sql("DELETE FROM switch_history;");
    await range.selectOption("7");
    const empty = b.page.locator("#history-body td.empty");
    await b.page.waitForFunction(() => document.querySelector("#history-body").textContent === "No switches recorded.");
    assert.equal(await empty.getAttribute("colspan"), "5");
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

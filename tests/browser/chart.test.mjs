// The latency chart drawn from probe rows written straight into the database.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { closeBrowser, loadDashboard, openBrowser, startDaemon, tsAgo } from "./lib/harness.mjs";

const T = { timeout: 60000 };
let d;

before(async () => {
  d = await startDaemon();
});
after(async () => {
  await closeBrowser();
  await d?.stop();
});

// Replaces the probe log with `probes` (oldest first), one second apart, the last one now.
async function setProbes(probes, extraSql = "") {
  const rows = probes.map(
    (p, i) => `(${tsAgo(probes.length - i)}, ${p.ok ? 1 : 0}, ${p.ms === undefined || p.ms === null ? "NULL" : p.ms})`
  );
  await d.sql("DELETE FROM probe_log;" + (rows.length ? `INSERT INTO probe_log(ts, reachable, latency_ms) VALUES ${rows.join(",")};` : "") + extraSql);
}

// Path data as [command, ...numbers], numbers rounded to one decimal place.
function parsePath(dAttr) {
  return [...dAttr.matchAll(/([MLZ])([^MLZ]*)/g)].map(([, cmd, args]) => [
    cmd,
    ...args.split(/[ ,]+/).filter(Boolean).map((n) => Math.round(Number(n) * 10) / 10),
  ]);
}

async function drawn(probes, extraSql) {
  await setProbes(probes, extraSql);
  const b = await openBrowser();
  try {
    await loadDashboard(b.page, d.url);
    const svg = b.page.locator("#spark");
    const attr = (sel, name) => svg.locator(sel).evaluateAll((els, n) => els.map((e) => e.getAttribute(n)), name);
    const result = {
      children: await svg.evaluate((s) => [...s.children].map((c) => c.getAttribute("class"))),
      line: (await attr(".spark-line", "d"))[0],
      area: (await attr(".spark-area", "d"))[0],
      marks: await svg.locator(".spark-out").evaluateAll((els) => els.map((e) => ["x", "y", "width", "height"].map((n) => Number(e.getAttribute(n))))),
      meta: await b.page.locator("#spark-meta").textContent(),
      empty: await svg.locator("text.spark-empty").evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute("x"), e.getAttribute("y")])),
    };
    assert.deepEqual(b.errors, []);
    return result;
  } finally {
    await b.close();
  }
}

test("line, area and outage marks for a known set of probes", T, async () => {
  // x steps by 588 / 5 = 117.6; the scale tops at 100; y = 84 - v / 100 * 78.
  const r = await drawn([{ ok: 1, ms: 20 }, { ok: 1, ms: 40 }, { ok: 0 }, { ok: 1 }, { ok: 1, ms: 100 }, { ok: 0 }]);
  assert.deepEqual(r.children, ["spark-area", "spark-line", "spark-out", "spark-out"], "area, then line, then marks");
  assert.match(r.line, /^M\d+\.\d,\d+\.\d (L\d+\.\d,\d+\.\d )*$/, "one decimal place, a blank behind each point");
  assert.deepEqual(parsePath(r.line), [["M", 6, 68.4], ["L", 123.6, 52.8], ["L", 476.4, 6]]);
  assert.deepEqual(parsePath(r.area), [["M", 6, 84], ["L", 6, 68.4], ["L", 123.6, 52.8], ["L", 476.4, 6], ["L", 594, 84], ["Z"]]);
  assert.deepEqual(r.marks, [[240.2, 6, 2, 78], [593, 6, 2, 78]]);
  assert.equal(r.meta, "min 20 · max 100 · last down · 6 pts");
});

test("small latencies keep a scale of 60; a single probe stands at x 6", T, async () => {
  const r = await drawn([{ ok: 1, ms: 30 }]);
  assert.deepEqual(parsePath(r.line), [["M", 6, 45]]);
  assert.deepEqual(parsePath(r.area), [["M", 6, 84], ["L", 6, 45], ["L", 6, 84], ["Z"]]);
  assert.deepEqual(r.marks, []);
  assert.equal(r.meta, "min 30 · max 30 · last 30 ms · 1 pts");
});

test("only the newest 120 of more probes are drawn", T, async () => {
  const probes = Array.from({ length: 125 }, (_, i) => ({ ok: 1, ms: i + 1 }));
  const r = await drawn(probes);
  const line = parsePath(r.line);
  assert.equal(line.length, 120);
  assert.deepEqual(line[0], ["M", 6, Math.round((84 - (6 / 125) * 78) * 10) / 10], "the oldest drawn is the sixth");
  assert.deepEqual(line[119], ["L", 594, 6]);
  assert.equal(r.meta, "min 6 · max 125 · last 125 ms · 120 pts");
});

test("probes none of which was reachable give outage marks only", T, async () => {
  const r = await drawn([{ ok: 0 }, { ok: 0 }, { ok: 0 }]);
  assert.deepEqual(r.children, ["spark-out", "spark-out", "spark-out"]);
  assert.deepEqual(r.marks.map((m) => m[0]), [5, 299, 593]);
  assert.equal(r.meta, "min — · max — · last down · 3 pts");
});

test("a reachable last probe without latency shows as a dash", T, async () => {
  const r = await drawn([{ ok: 1, ms: 12 }, { ok: 1 }]);
  assert.deepEqual(parsePath(r.line), [["M", 6, Math.round((84 - (12 / 60) * 78) * 10) / 10]]);
  assert.deepEqual(parsePath(r.area).at(-2), ["L", 594, 84], "the area closes at the last point");
  assert.equal(r.meta, "min 12 · max 12 · last — · 2 pts");
});

test("no probes in two days: \"no data yet\" and no summary", T, async () => {
  const r = await drawn([], `INSERT INTO probe_log(ts, reachable, latency_ms) VALUES (${tsAgo(3 * 86400)}, 1, 5);`);
  assert.deepEqual(r.children, ["spark-empty"]);
  assert.deepEqual(r.empty, [["no data yet", "300", "48"]]);
  assert.equal(r.meta, "—");
});

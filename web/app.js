// corvane dashboard: fills the page from the daemon's JSON API.
"use strict";

let NODES = [];
let SELECTED = null;
let CANDIDATES = new Set();
let AUTO = false;
let SORT = { key: "label", dir: 1 };
let FILTER = "";
let KIND = "";
let refreshTimer = null;
let refreshMs = 15000;
let autoSaveTimer = null;

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// ---------- shared helpers ----------

async function api(path, opts = {}) {
  const res = await fetch(path, opts);
  let body = null;
  try {
    body = await res.json();
  } catch (_) {
    body = null; // plain-text rejections and empty bodies
  }
  if (!res.ok) {
    // The framework's plain-text rejections show as their status text.
    const msg = body && typeof body === "object" && body.error ? String(body.error) : res.statusText;
    throw new Error(msg);
  }
  return body;
}

function postJson(path, payload) {
  return api(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
}

function fmtMs(v) {
  return v === null || v === undefined ? "—" : v + " ms";
}

// "2026-01-31T23:59:07.123Z" -> "2026-01-31 23:59:07"
function fmtTime(ts) {
  if (!ts) return "—";
  return String(ts).replace("T", " ").replace(/\.\d+Z$/, "").replace("Z", "");
}

function esc(v) {
  if (v === null || v === undefined) return "";
  return String(v)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function nodeLabel(id) {
  if (!id) return "—";
  const n = NODES.find((x) => x.id === id);
  return n ? n.label : id;
}

// ---------- refresh ----------

async function refreshAll() {
  // The other loads look labels and hosts up in NODES.
  await loadNodes();
  await Promise.all([loadStatus(), loadStats(), loadSpark()]);
}

function setRefresh(ms) {
  refreshMs = ms;
  if (refreshTimer !== null) {
    clearInterval(refreshTimer);
    refreshTimer = null;
  }
  if (ms > 0) {
    refreshTimer = setInterval(() => {
      loadStatus();
      loadStats();
      loadSpark();
    }, ms);
  }
  $$("#refresh-seg .seg-btn").forEach((b) => b.classList.toggle("seg-on", Number(b.dataset.ms) === ms));
}

function setupTabs() {
  const tabs = $$(".tabs .tab");
  tabs.forEach((tab) =>
    tab.addEventListener("click", () => {
      tabs.forEach((t) => t.classList.remove("tab-active"));
      tab.classList.add("tab-active");
      $$(".tab-panel").forEach((p) => p.classList.add("hidden"));
      const name = tab.dataset.tab;
      const panel = document.getElementById("tab-" + name);
      if (panel) panel.classList.remove("hidden");
      if (name === "history") loadHistory();
      else if (name === "settings") loadSettings();
      else if (name === "api") loadApiTab();
    })
  );
}

// ---------- status and statistics ----------

async function loadStatus() {
  const dot = $("#health-dot");
  try {
    const s = await api("/api/status");
    $("#machine-line").textContent = `${s.machine_name} · ${s.lan_ip || "?"} → gw ${s.gateway_ip || "?"}`;
    $("#foot-host").textContent = s.machine_name || "";
    $("#s-latency").textContent = fmtMs(s.gen204_ping_ms);
    $("#s-gateway").textContent = s.gateway_ip || "—";
    $("#s-selected").textContent = s.selected_label || s.selected_node || "—";
    const sel = NODES.find((n) => n.id === s.selected_node);
    $("#s-selected-host").textContent = (sel && sel.host) || "on router";
    $("#s-updated").textContent = fmtTime(s.updated_at);
    $("#note-line").textContent = s.note || "—";
    dot.className = s.healthy ? "dot dot-green" : "dot dot-red";
    dot.title = s.healthy ? "online" : "offline";
  } catch (_) {
    dot.className = "dot dot-red";
  }
}

async function loadStats() {
  try {
    const s = await api("/api/stats");
    $("#s-uptime").textContent = s.probes ? Number(s.uptime_pct).toFixed(1) + "%" : "—";
    $("#s-avg").textContent = "avg " + (s.avg_latency_ms === null || s.avg_latency_ms === undefined ? "—" : s.avg_latency_ms + " ms");
    $("#s-sw24").textContent = [s.switches_24h, s.switches_7d, s.switches_90d].join(" / ");
    $("#s-swwin").textContent = "24h / 7d / 90d";
  } catch (_) {
    // the strip keeps what it showed
  }
}

// ---------- nodes ----------

async function loadNodes() {
  let d;
  try {
    d = await api("/api/nodes");
  } catch (e) {
    $("#nodes-body").innerHTML = `<tr><td colspan="6" class="empty err">${esc(e.message)}</td></tr>`;
    return;
  }
  NODES = Array.isArray(d.nodes) ? d.nodes : [];
  SELECTED = d.selected === undefined ? null : d.selected;
  AUTO = Boolean(d.auto_switch_enabled);
  CANDIDATES = new Set(Array.isArray(d.candidate_nodes) ? d.candidate_nodes : []);
  $("#auto-toggle").checked = AUTO;
  $("#node-count").textContent = "· " + NODES.length;

  const list = $("#kind-filter");
  const chosen = list.value;
  const kinds = [...new Set(NODES.map((n) => n.kind).filter((k) => k))].sort();
  list.innerHTML =
    '<option value="">all types</option>' + kinds.map((k) => `<option value="${esc(k)}">${esc(k)}</option>`).join("");
  list.value = chosen;

  renderNodes();
}

function statusOf(n) {
  if (n.id === SELECTED) return { rank: 0, badge: '<span class="badge badge-active">● ACTIVE NOW</span>' };
  if (CANDIDATES.has(n.id)) return { rank: 1, badge: '<span class="badge badge-blue">candidate</span>' };
  return { rank: 2, badge: '<span class="badge badge-gray">idle</span>' };
}

function sortValue(n) {
  if (SORT.key === "auto") return CANDIDATES.has(n.id) ? 0 : 1;
  if (SORT.key === "status") return statusOf(n).rank;
  const v = n[SORT.key];
  return (v === null || v === undefined ? "" : String(v)).toLowerCase();
}

function renderNodes() {
  let rows = NODES.slice();
  if (FILTER) {
    const f = FILTER.toLowerCase();
    rows = rows.filter((n) => (n.label || "").toLowerCase().includes(f) || (n.host || "").toLowerCase().includes(f));
  }
  if (KIND) rows = rows.filter((n) => n.kind === KIND);
  rows.sort((a, b) => {
    const as = a.id === SELECTED;
    const bs = b.id === SELECTED;
    if (as !== bs) return as ? -1 : 1;
    const va = sortValue(a);
    const vb = sortValue(b);
    if (va < vb) return -SORT.dir;
    if (va > vb) return SORT.dir;
    return 0;
  });

  const chip = $("#jump-selected");
  const selNode = NODES.find((n) => n.id === SELECTED);
  if (selNode) {
    $(".js-label", chip).textContent = selNode.label + (rows.includes(selNode) ? "" : " (filtered out)");
    chip.classList.remove("hidden");
  } else {
    chip.classList.add("hidden");
  }

  const body = $("#nodes-body");
  if (!rows.length) {
    body.innerHTML = '<tr><td colspan="6" class="empty">No nodes match.</td></tr>';
  } else {
    body.innerHTML = rows
      .map((n) => {
        const sel = n.id === SELECTED;
        const id = esc(n.id);
        return (
          `<tr${sel ? ' class="row-sel" id="sel-row"' : ""}>` +
          `<td class="c-auto"><input type="checkbox" class="cbx cand" data-id="${id}"${CANDIDATES.has(n.id) ? " checked" : ""}></td>` +
          `<td class="c-label">${sel ? '<span class="now-tag">▶ NOW</span>' : ""}<span class="ndot${sel ? " ndot-on" : ""}"></span>${esc(n.label)}</td>` +
          `<td><span class="kind">${esc(n.kind)}</span></td>` +
          `<td class="mono muted">${esc(n.host)}</td>` +
          `<td>${statusOf(n).badge}</td>` +
          `<td class="c-act">` +
          `<button type="button" class="btn btn-mini btn-test" data-test="${id}" title="Measure this node's gen_204 latency without switching">Test</button>` +
          `<span class="test-result muted" data-test-result="${id}"></span>` +
          `<button type="button" class="btn btn-mini${sel ? " is-off" : ""}" data-node="${id}">${sel ? "in use" : "Switch"}</button>` +
          `</td></tr>`
        );
      })
      .join("");
  }

  $$("input.cand", body).forEach((cb) => cb.addEventListener("change", () => onCandidateToggle(cb)));
  $$("button[data-node]", body).forEach((b) => b.addEventListener("click", () => manualSwitch(b.dataset.node, b)));
  $$("button[data-test]", body).forEach((b) => b.addEventListener("click", () => testNode(b.dataset.test, b)));

  $("#cand-count").textContent = CANDIDATES.size + " auto";

  $$("th.th-sort").forEach((th) => {
    const active = th.dataset.sort === SORT.key;
    th.classList.toggle("th-active", active);
    let text = th.textContent.replace(/[▾▴]/g, "").trim();
    if (active) text += " " + (SORT.dir === 1 ? "▾" : "▴");
    th.textContent = text;
  });
}

function jumpToSelected() {
  FILTER = "";
  KIND = "";
  $("#node-search").value = "";
  $("#kind-filter").value = "";
  renderNodes();
  const row = document.getElementById("sel-row");
  if (row) {
    row.scrollIntoView({ behavior: "smooth", block: "center" });
    row.classList.remove("flash");
    void row.offsetWidth; // restart the animation
    row.classList.add("flash");
  }
}

// ---------- candidates and the master toggle ----------

function onCandidateToggle(cb) {
  const id = cb.dataset.id;
  if (cb.checked) CANDIDATES.add(id);
  else CANDIDATES.delete(id);
  $("#cand-count").textContent = CANDIDATES.size + " auto";
  scheduleAutoSave();
}

function scheduleAutoSave() {
  $("#auto-save-state").textContent = "saving…";
  if (autoSaveTimer !== null) clearTimeout(autoSaveTimer);
  // A burst of ticks saves once, after the last.
  autoSaveTimer = setTimeout(() => {
    autoSaveTimer = null;
    saveAuto();
  }, 500);
}

async function saveAuto() {
  const state = $("#auto-save-state");
  try {
    await postJson("/api/auto", { auto_switch_enabled: AUTO, candidate_nodes: [...CANDIDATES] });
    state.textContent = "saved ✓";
    setTimeout(() => {
      state.textContent = "";
    }, 2000);
  } catch (e) {
    state.textContent = "error: " + e.message;
  }
}

// ---------- router actions ----------

async function manualSwitch(id, btn) {
  if (!confirm(`Switch the router to "${nodeLabel(id)}" now?`)) return;
  const label = btn.textContent;
  btn.textContent = "…";
  btn.classList.add("is-off");
  try {
    await postJson("/api/switch", { node_id: id });
  } catch (e) {
    alert("Switch failed: " + e.message);
    btn.textContent = label;
    btn.classList.remove("is-off");
    return;
  }
  await refreshAll();
}

async function testNode(id, btn) {
  const span = $(`[data-test-result="${CSS.escape(id)}"]`);
  const label = btn.textContent;
  btn.textContent = "…";
  btn.disabled = true;
  const show = (text, cls, tip) => {
    if (!span) return;
    span.textContent = text;
    span.className = "test-result " + cls;
    if (tip) span.title = tip;
    else span.removeAttribute("title");
  };
  show("", "muted");
  try {
    const r = await postJson("/api/test-node", { node_id: id });
    if (r.reachable && r.latency_ms !== null && r.latency_ms !== undefined) show(r.latency_ms + " ms", "ok");
    else if (r.reachable) show("ok", "ok");
    else show("fail", "err");
    loadSpark(); // the test added a probe sample
  } catch (e) {
    show("error", "err", e.message);
  }
  btn.textContent = label;
  btn.disabled = false;
}

async function checkNow() {
  const btn = $("#refresh-btn");
  btn.textContent = "↻ …";
  try {
    await api("/api/check-now", { method: "POST" });
    setTimeout(refreshAll, 1500);
  } catch (_) {
    // no refresh after a failed request
  }
  setTimeout(() => {
    btn.textContent = "↻ Check";
  }, 1600);
}

// ---------- latency chart ----------

async function loadSpark() {
  let h;
  try {
    h = await api("/api/history?days=2");
  } catch (_) {
    return;
  }
  drawSpark((Array.isArray(h.probes) ? h.probes : []).slice().reverse());
}

function drawSpark(probes) {
  const W = 600;
  const H = 90;
  const PAD = 6;
  const base = H - PAD;
  const svg = $("#spark");
  const meta = $("#spark-meta");
  if (!probes.length) {
    svg.innerHTML = '<text class="spark-empty" x="300" y="48">no data yet</text>';
    meta.textContent = "—";
    return;
  }

  const pts = probes.slice(-120);
  const hasLatency = (p) => p.reachable && p.latency_ms !== null && p.latency_ms !== undefined;
  const valid = pts.filter(hasLatency).map((p) => Number(p.latency_ms));
  const top = Math.max(60, ...valid);
  const bottom = Math.min(...valid, 0);
  const step = (W - 2 * PAD) / Math.max(1, pts.length - 1);
  const xOf = (i) => PAD + i * step;
  const yOf = (v) => base - ((v - bottom) / Math.max(1, top - bottom)) * (H - 2 * PAD);

  let line = "";
  let area = "";
  const marks = [];
  pts.forEach((p, i) => {
    const x = xOf(i).toFixed(1);
    if (hasLatency(p)) {
      const y = yOf(Number(p.latency_ms)).toFixed(1);
      if (!line) area = `M${x},${base} L${x},${y} `;
      else area += `L${x},${y} `;
      line += `${line ? "L" : "M"}${x},${y} `;
    }
    if (!p.reachable) {
      marks.push(`<rect class="spark-out" x="${(xOf(i) - 1).toFixed(1)}" y="${PAD}" width="2" height="${H - 2 * PAD}"></rect>`);
    }
  });

  let html = "";
  if (line) {
    area += `L${xOf(pts.length - 1).toFixed(1)},${base} Z`;
    html += `<path class="spark-area" d="${area}"></path><path class="spark-line" d="${line}"></path>`;
  }
  svg.innerHTML = html + marks.join("");

  const last = pts[pts.length - 1];
  const min = valid.length ? Math.min(...valid) : "—";
  const max = valid.length ? Math.max(...valid) : "—";
  let lastText = "down";
  if (last.reachable) lastText = hasLatency(last) ? last.latency_ms + " ms" : "—";
  meta.textContent = `min ${min} · max ${max} · last ${lastText} · ${pts.length} pts`;
}

// ---------- history ----------

function reasonBadge(reason) {
  if (reason === "gen204_unreachable") return '<span class="badge badge-red">auto</span>';
  if (reason === "manual") return '<span class="badge badge-blue">manual</span>';
  if (reason === "startup") return '<span class="badge badge-gray">startup</span>';
  return `<span class="badge badge-gray">${esc(reason)}</span>`;
}

async function loadHistory() {
  const body = $("#history-body");
  body.innerHTML = '<tr><td colspan="5" class="empty">Loading…</td></tr>';
  let h;
  try {
    h = await api("/api/history?days=" + encodeURIComponent($("#history-range").value));
  } catch (e) {
    body.innerHTML = `<tr><td colspan="5" class="empty err">${esc(e.message)}</td></tr>`;
    return;
  }
  const switches = Array.isArray(h.switches) ? h.switches : [];
  if (!switches.length) {
    body.innerHTML = '<tr><td colspan="5" class="empty">No switches recorded.</td></tr>';
    return;
  }
  // Rows written by hand can hold anything: the times and latencies are escaped too.
  body.innerHTML = switches
    .map(
      (s) =>
        "<tr>" +
        `<td class="mono muted nowrap">${esc(fmtTime(s.ts))}</td>` +
        `<td>${esc(nodeLabel(s.from_node))}</td>` +
        `<td class="em">${esc(nodeLabel(s.to_node))}</td>` +
        `<td>${reasonBadge(s.reason)}</td>` +
        `<td class="mono">${s.latency_ms === null || s.latency_ms === undefined ? "—" : esc(s.latency_ms) + " ms"}</td>` +
        "</tr>"
    )
    .join("");
}

// ---------- settings ----------

async function loadSettings() {
  let d;
  try {
    d = await api("/api/settings");
  } catch (e) {
    $("#save-result").textContent = "Failed to load: " + e.message;
    return;
  }
  $("#detected-gw").textContent = d.detected_gateway || "not detected";
  const s = d.settings || {};
  const f = $("#settings-form").elements;
  const text = (v) => (v === null || v === undefined ? "" : String(v));
  f.check_interval_min.value = text(s.check_interval_min);
  f.fail_threshold.value = text(s.fail_threshold);
  f.cooldown_min.value = text(s.cooldown_min);
  f.gen204_url.value = text(s.gen204_url);
  f.auto_switch_enabled.checked = Boolean(s.auto_switch_enabled);
  f.gateway_override.value = text(s.gateway_override);
  f.ssh_port.value = text(s.ssh_port);
  f.ssh_auth_mode.value = text(s.ssh_auth_mode);
  f.ssh_key_path.value = text(s.ssh_key_path);
  f.push_url.value = text(s.push_url);
  f.push_interval_min.value = text(s.push_interval_min);
  f.listen_addr.value = text(s.listen_addr);
  $("#pw-set-hint").textContent = s.ssh_password_set ? "(saved)" : "";
  authVis();
}

function authVis() {
  const mode = $("#auth-mode").value;
  $("#key-path-field").classList.toggle("hidden", mode !== "key_path");
  $("#password-field").classList.toggle("hidden", mode !== "password");
}

async function saveSettings(ev) {
  ev.preventDefault();
  const f = $("#settings-form").elements;
  const num = (name) => Number(f[name].value);
  const payload = {
    check_interval_min: num("check_interval_min"),
    fail_threshold: num("fail_threshold"),
    cooldown_min: num("cooldown_min"),
    ssh_port: num("ssh_port"),
    ssh_auth_mode: f.ssh_auth_mode.value,
    ssh_password: f.ssh_password.value,
    ssh_key_path: f.ssh_key_path.value,
    gateway_override: f.gateway_override.value,
    gen204_url: f.gen204_url.value,
    candidate_nodes: [...CANDIDATES],
    auto_switch_enabled: f.auto_switch_enabled.checked,
    push_url: f.push_url.value,
    push_interval_min: num("push_interval_min"),
    listen_addr: f.listen_addr.value,
  };
  const out = $("#save-result");
  out.textContent = "saving…";
  let r;
  try {
    r = await postJson("/api/settings", payload);
  } catch (e) {
    out.textContent = "Error: " + e.message;
    return;
  }
  out.textContent = "Saved ✓  gateway: " + (r.detected_gateway || "none");
  f.ssh_password.value = "";
  $("#detected-gw").textContent = r.detected_gateway || "not detected";
  AUTO = payload.auto_switch_enabled;
  $("#auto-toggle").checked = AUTO;
  setTimeout(() => {
    out.textContent = "";
  }, 4000);
}

async function testSsh() {
  const out = $("#test-ssh-result");
  out.textContent = "testing…";
  out.className = "muted";
  try {
    const r = await api("/api/test-ssh", { method: "POST" });
    out.textContent = `OK ✓  ${r.node_count} nodes, selected: ${r.selected || "none"}`;
    out.className = "ok";
    loadNodes();
  } catch (e) {
    out.textContent = "Failed: " + e.message;
    out.className = "err";
  }
}

// ---------- API tab ----------

async function loadApiTab() {
  $("#api-url").textContent = "GET " + location.origin + "/api/status";
  try {
    const s = await api("/api/status");
    $("#api-sample").textContent = JSON.stringify(s, null, 2);
  } catch (e) {
    $("#api-sample").textContent = "error: " + e.message;
  }
}

// ---------- start ----------

function init() {
  setupTabs();
  $("#refresh-btn").addEventListener("click", checkNow);
  $("#auto-toggle").addEventListener("change", (e) => {
    AUTO = e.target.checked;
    saveAuto();
  });
  $("#jump-selected").addEventListener("click", jumpToSelected);
  $("#node-search").addEventListener("input", (e) => {
    FILTER = e.target.value;
    renderNodes();
  });
  $("#kind-filter").addEventListener("change", (e) => {
    KIND = e.target.value;
    renderNodes();
  });
  $("#history-range").addEventListener("change", loadHistory);
  $("#settings-form").addEventListener("submit", saveSettings);
  $("#auth-mode").addEventListener("change", authVis);
  $("#test-ssh-btn").addEventListener("click", testSsh);
  $$("th.th-sort").forEach((th) =>
    th.addEventListener("click", () => {
      if (SORT.key === th.dataset.sort) {
        SORT.dir = -SORT.dir;
      } else {
        SORT.key = th.dataset.sort;
        SORT.dir = 1;
      }
      renderNodes();
    })
  );
  $$("#refresh-seg .seg-btn").forEach((b) => b.addEventListener("click", () => setRefresh(Number(b.dataset.ms))));
  refreshAll();
  setRefresh(15000);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
else init();

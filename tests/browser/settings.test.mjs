// The settings tab: loading, the login-method fields, saving, the browser's
// own checks of the number fields, and Test SSH against a router that is not there.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { closeBrowser, loadDashboard, openBrowser, settle, startDaemon } from "./lib/harness.mjs";

const T = { timeout: 90000 };
let d;

before(async () => {
  d = await startDaemon({
    settings: {
      fail_threshold: "3",
      cooldown_min: "0",
      ssh_auth_mode: "key_path",
      ssh_key_path: "/keys/router_ed25519",
      ssh_password: "hunter2",
      push_url: "",
      push_interval_min: "15",
      listen_addr: "127.0.0.1:9",
      candidate_nodes: '["n1","n2"]',
      auto_switch_enabled: "1",
    },
  });
});
after(async () => {
  await closeBrowser();
  await d?.stop();
});

async function openSettings(opts = {}) {
  const b = await openBrowser(opts);
  await loadDashboard(b.page, d.url);
  await b.page.locator('.tab[data-tab="settings"]').click();
  await b.page.waitForFunction(() => document.querySelector("#detected-gw").textContent !== "—");
  return b;
}

// Back to 127.0.0.1 with the closed SSH port, whatever a test left behind.
async function restoreGateway() {
  try {
    const s = (await d.api("/api/settings")).body.settings;
    // The password again, since a test may have left the password login on.
    await d.post("/api/settings", {
      ...s,
      gateway_override: "127.0.0.1",
      ssh_port: Number(d.settings.ssh_port),
      ssh_password: "hunter2",
    });
  } catch {
    // the test's own failure says more
  }
}

const field = (page, name) => page.locator(`#settings-form [name="${name}"]`);

test("the form fills from the settings; the password is never filled", T, async () => {
  const b = await openSettings();
  const { page } = b;
  try {
    const want = {
      check_interval_min: "60",
      fail_threshold: "3",
      cooldown_min: "0",
      gen204_url: d.settings.gen204_url,
      gateway_override: "127.0.0.1",
      ssh_port: d.settings.ssh_port,
      ssh_auth_mode: "key_path",
      ssh_key_path: "/keys/router_ed25519",
      ssh_password: "",
      push_url: "",
      push_interval_min: "15",
      listen_addr: "127.0.0.1:9",
    };
    for (const [name, value] of Object.entries(want)) assert.equal(await field(page, name).inputValue(), value, name);
    assert.equal(await field(page, "auto_switch_enabled").isChecked(), true);
    assert.equal(await page.locator("#pw-set-hint").textContent(), "(saved)");
    assert.equal(await page.locator("#detected-gw").textContent(), "127.0.0.1");
    assert.equal(await page.locator('#settings-form [name="ssh_user"]').count(), 0, "no field for the SSH user");
    assert.equal(await page.locator("#settings-form").evaluate((f) => f.innerHTML.includes("hunter2")), false);

    for (const [mode, keyPath, password] of [["key_path", true, false], ["password", false, true], ["system_key", false, false]]) {
      await page.locator("#auth-mode").selectOption(mode);
      assert.equal(await page.locator("#key-path-field").isVisible(), keyPath, `${mode}: key path`);
      assert.equal(await page.locator("#password-field").isVisible(), password, `${mode}: password`);
    }
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

test("the browser refuses numbers below their minimum or with a fraction, and sends nothing", T, async () => {
  const b = await openSettings();
  const { page, sent } = b;
  const original = { check_interval_min: "60", fail_threshold: "3", push_interval_min: "15", cooldown_min: "0" };
  try {
    for (const [name, value] of [["check_interval_min", "0"], ["fail_threshold", "1.5"], ["push_interval_min", "0"], ["cooldown_min", "-1"]]) {
      await field(page, name).fill(value);
      await page.locator('#settings-form button[type="submit"]').click();
      await settle(page);
      assert.equal(sent("/api/settings", "POST").length, 0, `${name} = ${value}`);
      assert.equal(await field(page, name).evaluate((el) => el.validity.valid), false);
      assert.equal(await page.locator("#save-result").textContent(), "");
      await field(page, name).fill(original[name]);
    }
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

test("a save the daemon refuses in plain text shows its status text and stores nothing", T, async () => {
  const b = await openSettings();
  const { page } = b;
  try {
    for (const [name, value] of [["ssh_port", "70000"], ["listen_addr", "not an addr"]]) {
      const original = await field(page, name).inputValue();
      await field(page, name).fill(value);
      const answered = page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "POST");
      await page.locator('#settings-form button[type="submit"]').click();
      const res = await answered;
      assert.equal(res.status(), 422, name);
      assert.match(res.headers()["content-type"], /^text\/plain/, name);
      await page.waitForFunction(() => document.querySelector("#save-result").textContent !== "saving…");
      assert.equal(await page.locator("#save-result").textContent(), "Error: Unprocessable Entity", name);
      await field(page, name).fill(original);
    }
    const stored = (await d.api("/api/settings")).body.settings;
    assert.equal(String(stored.ssh_port), d.settings.ssh_port);
    assert.equal(stored.listen_addr, "127.0.0.1:9");
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

test("saving posts every field in order, shows the gateway, empties the password and clears the message after 4 s", T, async () => {
  const b = await openSettings({ clock: true });
  const { page } = b;
  try {
    const edits = {
      check_interval_min: "7",
      fail_threshold: "",
      cooldown_min: "",
      ssh_port: "",
      ssh_password: "  new pw ",
      gen204_url: d.settings.gen204_url,
      push_interval_min: "20",
    };
    await page.locator("#auth-mode").selectOption("password");
    for (const [name, value] of Object.entries(edits)) await field(page, name).fill(value);
    await page.locator(".chk").click(); // automatic failover off

    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/api/settings", async (route) => {
      if (route.request().method() === "POST") await held;
      await route.continue();
    });
    const request = page.waitForRequest((r) => r.url().endsWith("/api/settings") && r.method() === "POST");
    await page.locator('#settings-form button[type="submit"]').click();
    const req = await request;
    assert.equal(await page.locator("#save-result").textContent(), "saving…");
    assert.equal(req.headers()["content-type"], "application/json");
    const body = JSON.parse(req.postData());
    assert.deepEqual(Object.keys(body), [
      "check_interval_min", "fail_threshold", "cooldown_min", "ssh_port", "ssh_auth_mode", "ssh_password",
      "ssh_key_path", "gateway_override", "gen204_url", "candidate_nodes", "auto_switch_enabled", "push_url",
      "push_interval_min", "listen_addr",
    ]);
    assert.deepEqual(body, {
      check_interval_min: 7,
      fail_threshold: 0,
      cooldown_min: 0,
      ssh_port: 0,
      ssh_auth_mode: "password",
      ssh_password: "  new pw ",
      ssh_key_path: "/keys/router_ed25519",
      gateway_override: "127.0.0.1",
      gen204_url: d.settings.gen204_url,
      candidate_nodes: ["n1", "n2"],
      auto_switch_enabled: false,
      push_url: "",
      push_interval_min: 20,
      listen_addr: "127.0.0.1:9",
    });
    release();
    await page.waitForFunction(() => document.querySelector("#save-result").textContent.startsWith("Saved"));
    assert.equal(await page.locator("#save-result").textContent(), "Saved ✓  gateway: 127.0.0.1");
    assert.equal(await field(page, "ssh_password").inputValue(), "");
    assert.equal(await page.locator("#auto-toggle").isChecked(), false, "the master toggle follows");

    const stored = (await d.api("/api/settings")).body.settings;
    assert.equal(stored.check_interval_min, 7);
    assert.equal(stored.fail_threshold, 1);
    assert.equal(stored.ssh_port, 0);
    assert.equal(stored.ssh_auth_mode, "password");
    assert.equal(stored.ssh_password_set, true);
    assert.equal(stored.auto_switch_enabled, false);

    await page.clock.runFor(3999);
    assert.notEqual(await page.locator("#save-result").textContent(), "");
    await page.clock.runFor(1);
    assert.equal(await page.locator("#save-result").textContent(), "");

    // A gateway that is no address leaves none known. Another router is
    // not handed the stored password: it must be entered again.
    await field(page, "gateway_override").fill("not-an-ip");
    await field(page, "ssh_port").fill(d.settings.ssh_port);
    await page.locator('#settings-form button[type="submit"]').click();
    await page.waitForFunction(() => document.querySelector("#save-result").textContent.startsWith("Error"));
    assert.equal(
      await page.locator("#save-result").textContent(),
      "Error: enter the SSH password again: the router's address changed",
    );
    assert.equal((await d.api("/api/settings")).body.settings.gateway_override, "127.0.0.1");
    await field(page, "ssh_password").fill("  new pw ");
    await page.locator('#settings-form button[type="submit"]').click();
    await page.waitForFunction(() => document.querySelector("#save-result").textContent.startsWith("Saved"));
    assert.equal(await page.locator("#save-result").textContent(), "Saved ✓  gateway: none");
    assert.equal(await page.locator("#detected-gw").textContent(), "not detected");
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
    await restoreGateway();
  }
});

test("Test SSH shows the router's refusal, and the missing gateway", T, async () => {
  const b = await openSettings();
  const { page } = b;
  const result = page.locator("#test-ssh-result");
  try {
    await page.locator("#test-ssh-btn").click();
    await page.waitForFunction(() => document.querySelector("#test-ssh-result").textContent !== "testing…");
    assert.match(await result.textContent(), /^Failed: ssh exited with status 255: /);
    assert.equal(await result.getAttribute("class"), "err");

    const s = (await d.api("/api/settings")).body.settings;
    const moved = { ...s, gateway_override: "not-an-ip", ssh_password: "hunter2" };
    assert.equal((await d.post("/api/settings", moved)).status, 200);
    await page.locator("#test-ssh-btn").click();
    await page.waitForFunction(() => document.querySelector("#test-ssh-result").textContent !== "testing…");
    assert.equal(await result.textContent(), "Failed: no gateway detected; set one in Settings");
    assert.equal(await result.getAttribute("class"), "err");
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

// Runs the dashboard tests (*.test.mjs beside this file) with node's test
// runner against the daemon named by CORVANE_EXE; exits non-zero on failure.
// Arguments, when given, pick the test files whose names contain them.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

function fail(message) {
  console.error(`browser tests: ${message}`);
  process.exit(1);
}

if (!process.env.CORVANE_EXE) fail("CORVANE_EXE must name the built daemon");
if (!fs.existsSync(process.env.CORVANE_EXE)) fail(`no daemon at ${process.env.CORVANE_EXE}`);
if (!fs.existsSync(path.join(here, "node_modules", "playwright-core"))) {
  fail("playwright-core is not installed: run scripts/setup (npm ci in tests/browser)");
}

const picks = process.argv.slice(2);
const files = fs
  .readdirSync(here)
  .filter((f) => f.endsWith(".test.mjs"))
  .filter((f) => picks.length === 0 || picks.some((p) => f.includes(p)))
  .sort();
if (files.length === 0) fail(`no test file matches ${picks.join(" ")}`);

// Each file runs its own daemon and browser: one file per core, at most three
// at a time on a shared machine.
const jobs = Number(process.env.CORVANE_BROWSER_JOBS) || Math.max(1, Math.min(3, os.availableParallelism()));
// The spec reporter tells the run as it goes; the summary, written to a file
// and printed last, keeps the counts and the skips at the end of the log.
const out = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-browser-run-"));
const summaryFile = path.join(out, "summary.txt");
const child = spawn(
  process.execPath,
  [
    "--test",
    `--test-concurrency=${jobs}`,
    "--test-reporter=spec",
    "--test-reporter-destination=stdout",
    `--test-reporter=${pathToFileURL(path.join(here, "lib", "summary.mjs")).href}`,
    `--test-reporter-destination=${summaryFile}`,
    ...files,
  ],
  { cwd: here, stdio: "inherit" }
);
child.on("exit", (code, signal) => {
  try {
    process.stdout.write(fs.readFileSync(summaryFile, "utf8"));
  } catch {
    console.error("browser tests: no summary was written");
  }
  fs.rmSync(out, { recursive: true, force: true });
  process.exit(signal ? 1 : code);
});

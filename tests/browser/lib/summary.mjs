// A node:test reporter that writes only the run's totals, then every skipped
// test with its reason and every failed test, for the last lines of the log.
import path from "node:path";

export default async function* summary(source) {
  const counts = new Map();
  const skipped = [];
  const failed = [];
  const where = (data) => (data.file ? `${path.basename(data.file)}: ` : "");
  for await (const { type, data } of source) {
    if (type === "test:pass" && data.skip !== undefined) {
      skipped.push(`${where(data)}${data.name}${typeof data.skip === "string" ? ` (${data.skip})` : ""}`);
    } else if (type === "test:fail" && data.details?.type !== "suite") {
      failed.push(`${where(data)}${data.name}`);
    } else if (type === "test:diagnostic" && data.nesting === 0) {
      const m = /^(tests|pass|fail|cancelled|skipped|todo) (\d+)$/.exec(data.message);
      if (m) counts.set(m[1], Number(m[2]));
    }
  }
  const total = ["tests", "pass", "fail", "cancelled", "skipped", "todo"].map((k) => `${k} ${counts.get(k) ?? 0}`);
  let text = `\nbrowser tests: ${total.join(", ")}\n`;
  for (const s of skipped) text += `  skipped: ${s}\n`;
  for (const f of failed) text += `  failed: ${f}\n`;
  yield text;
}

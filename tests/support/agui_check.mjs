// Runs a samples program and checks every JSON object it prints, one a line, against one of the
// AG-UI protocol's own schemas. Fails when an object does not parse, or when one of the expected
// values of the given key is missing from the samples.
//   node agui_check.mjs <schema export> <key> <expected values, comma-separated> <program>
import { execFileSync } from "node:child_process";
import * as schemas from "@ag-ui/core/schemas";

const [schemaName, key, expectedList, program] = process.argv.slice(2);
const schema = schemas[schemaName];
if (!schema) {
  console.error(`no schema ${schemaName}`);
  process.exit(2);
}
const expected = expectedList.split(",");

const out = execFileSync(program, { encoding: "utf8" });
const seen = new Set();
let failures = 0;
for (const line of out.split("\n")) {
  if (line === "") continue;
  const value = JSON.parse(line);
  const result = schema.safeParse(value);
  if (!result.success) {
    failures++;
    console.error(`rejected: ${line}\n  ${JSON.stringify(result.error.issues)}`);
    continue;
  }
  seen.add(value[key]);
}
for (const want of expected) {
  if (!seen.has(want)) {
    failures++;
    console.error(`no sample with ${key} ${want}`);
  }
}
console.log(`${seen.size} values of ${key} checked against ${schemaName}, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);

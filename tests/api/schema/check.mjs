// Runs the samples program given as the first argument and checks every message it prints against
// the AG-UI protocol's own MessageSchema. Fails when a message does not parse, or when a role the
// messages view sends is missing from the samples.
import { execFileSync } from "node:child_process";
import { MessageSchema } from "@ag-ui/core/schemas";

const expected = ["user", "assistant", "tool", "developer"];

const out = execFileSync(process.argv[2], { encoding: "utf8" });
const seen = new Set();
let failures = 0;
for (const line of out.split("\n")) {
  if (line === "") continue;
  const message = JSON.parse(line);
  const result = MessageSchema.safeParse(message);
  if (!result.success) {
    failures++;
    console.error(`rejected: ${line}\n  ${JSON.stringify(result.error.issues)}`);
    continue;
  }
  seen.add(message.role);
}
for (const role of expected) {
  if (!seen.has(role)) {
    failures++;
    console.error(`no sample with role ${role}`);
  }
}
console.log(`${seen.size} roles checked, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);

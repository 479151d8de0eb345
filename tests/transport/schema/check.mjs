// Runs the samples program given as the first argument and checks every event it prints against
// the AG-UI protocol's own EventSchema. Fails when an event does not parse, or when any of the
// event types this system sends is missing from the samples.
import { execFileSync } from "node:child_process";
import { EventSchema } from "@ag-ui/core/schemas";

const expected = [
  "RUN_STARTED", "RUN_FINISHED", "RUN_ERROR",
  "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",
  "REASONING_START", "REASONING_MESSAGE_START", "REASONING_MESSAGE_CONTENT", "REASONING_MESSAGE_END",
  "REASONING_END",
  "TOOL_CALL_START", "TOOL_CALL_ARGS", "TOOL_CALL_END", "TOOL_CALL_RESULT",
  "CUSTOM",
];

const out = execFileSync(process.argv[2], { encoding: "utf8" });
const seen = new Set();
let failures = 0;
for (const line of out.split("\n")) {
  if (line === "") continue;
  const event = JSON.parse(line);
  const result = EventSchema.safeParse(event);
  if (!result.success) {
    failures++;
    console.error(`rejected: ${line}\n  ${JSON.stringify(result.error.issues)}`);
    continue;
  }
  seen.add(event.type);
}
for (const type of expected) {
  if (!seen.has(type)) {
    failures++;
    console.error(`no sample of ${type}`);
  }
}
console.log(`${seen.size} event types checked, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);

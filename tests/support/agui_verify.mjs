// Reads run streams as a standard AG-UI client does and fails on any it would reject: every event
// against the protocol's EventSchema, each stream through @ag-ui/client's verifyEvents, and its end:
// exactly one terminal event (RUN_FINISHED or RUN_ERROR), the last one, with the expected outcome.
//   node agui_verify.mjs <dir> <stream>=<expected> ...
// <dir>/<stream>.json holds one stream's events as a JSON array; <expected> is "success",
// "interrupt", or the code of the RUN_ERROR that must end it.
import { readFileSync } from "node:fs";
import { from, lastValueFrom, toArray } from "rxjs";
import { verifyEvents } from "@ag-ui/client";
import { EventSchema } from "@ag-ui/core/schemas";

const [dir, ...expectations] = process.argv.slice(2);
let failures = 0;
const fail = (stream, why) => {
  failures++;
  console.error(`${stream}: ${why}`);
};

for (const expectation of expectations) {
  const [stream, expected] = expectation.split("=");
  const events = JSON.parse(readFileSync(`${dir}/${stream}.json`, "utf8"));
  events.forEach((event, i) => {
    const parsed = EventSchema.safeParse(event);
    if (!parsed.success) fail(stream, `event ${i} rejected: ${JSON.stringify(parsed.error.issues)}`);
  });
  try {
    await lastValueFrom(verifyEvents()(from(events)).pipe(toArray()));
  } catch (err) {
    fail(stream, `verifyEvents: ${err.message}`);
  }
  const terminal = events.filter((e) => e.type === "RUN_FINISHED" || e.type === "RUN_ERROR");
  const last = events[events.length - 1];
  if (terminal.length !== 1) fail(stream, `${terminal.length} terminal events`);
  if (!last || terminal[0] !== last) fail(stream, "the terminal event is not the last one");
  const outcome = last?.type === "RUN_FINISHED" ? last.outcome?.type : last?.code;
  if (outcome !== expected) fail(stream, `ends with ${JSON.stringify(outcome)}, not ${expected}`);
  console.log(`${stream}: ${events.length} events, ends with ${last?.type} ${outcome}`);
}
process.exit(failures === 0 ? 0 : 1);

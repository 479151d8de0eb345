// Reads a run's event stream to its end, handing each AG-UI event to onEvent.
import { readSSE } from "../stream/sse";
import { type AgUiEvent, parseEvent } from "./events";

export async function readRun(res: Response, onEvent: (ev: AgUiEvent) => void): Promise<void> {
  if (!res.body) return;
  await readSSE(res.body, (payload) => {
    const ev = parseEvent(payload);
    if (ev) onEvent(ev);
  });
}

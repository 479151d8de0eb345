// How one secret's status reads on the page. The server never sends a value, only where the one in
// force comes from.
import type { SecretItem } from "../api/manage-types";

export interface SecretStatus {
  label: string;
  detail: string;
  level: "ok" | "warn" | "none";
}

export function secretStatus(s: SecretItem): SecretStatus {
  if (s.shadowed) {
    return {
      label: "Stored, but not in effect",
      detail: `${s.envVar} is set in the server's environment and wins over the stored value; unset it to use the keyring.`,
      level: "warn",
    };
  }
  if (s.effective.startsWith("env:")) return { label: `Set by ${s.envVar}`, detail: "Taken from the server's environment.", level: "ok" };
  if (s.effective.startsWith("file:")) return { label: "Read from a file", detail: `${s.envVar} points at ${s.effective.slice(5)}.`, level: "ok" };
  if (s.stored) return { label: "Stored in the keyring", detail: `In effect. ${s.envVar} would take its place when set.`, level: "ok" };
  return { label: "Not set", detail: `Store one here, or set ${s.envVar} for the server.`, level: "none" };
}

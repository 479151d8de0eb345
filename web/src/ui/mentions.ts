// File mentions in a message: "@" lines at its start, one file each, quoted when the path holds
// blanks.

export function mentionLine(path: string): string {
  return /\s/.test(path) ? `@"${path.replace(/"/g, '\\"')}"` : `@${path}`;
}

// The "@" word being typed just before the cursor, if any.
export function mentionAt(text: string, cursor: number): { start: number; query: string } | undefined {
  const m = /(^|\s)@([^\s@"]*)$/.exec(text.slice(0, cursor));
  if (!m) return undefined;
  return { start: cursor - m[2].length - 1, query: m[2] };
}

// The text with the typed "@query" (from start to cursor) removed and the path added as a leading
// "@" line, after the ones already there; the same file is never listed twice.
export function insertMention(text: string, start: number, cursor: number, path: string): { text: string; cursor: number } {
  const rest = text.slice(0, start) + text.slice(cursor);
  const lines = rest.split("\n");
  let lead = 0;
  while (lead < lines.length && lines[lead].startsWith("@")) lead++;
  const line = mentionLine(path);
  const head = lines.slice(0, lead);
  if (!head.includes(line)) head.push(line);
  const body = lines.slice(lead).join("\n");
  const prefix = head.join("\n") + "\n";
  const offset = rest.length - body.length;
  return { text: prefix + body, cursor: prefix.length + Math.max(0, start - offset) };
}

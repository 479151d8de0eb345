import { describe, expect, it } from "vitest";
import { insertMention, mentionAt, mentionLine } from "../src/ui/mentions";

describe("file mentions", () => {
  it.each([
    ["src/main.ts", "@src/main.ts"],
    ["docs/my notes.md", '@"docs/my notes.md"'],
    ['odd "name" .txt', '@"odd \\"name\\" .txt"'],
  ])("writes %s as %s", (path, line) => {
    expect(mentionLine(path)).toBe(line);
  });

  it("finds the word being typed only when it starts with @ after a blank or the start", () => {
    expect(mentionAt("look at @src/ma", 15)).toEqual({ start: 8, query: "src/ma" });
    expect(mentionAt("@", 1)).toEqual({ start: 0, query: "" });
    expect(mentionAt("mail me@example", 15)).toBeUndefined();
    expect(mentionAt("@done and more", 14)).toBeUndefined();
  });

  it("moves the picked file to the leading @ lines and keeps the rest of the message", () => {
    const text = "@a.txt\nplease compare with @my";
    const cursor = text.length;
    const at = mentionAt(text, cursor)!;
    const got = insertMention(text, at.start, cursor, "docs/my file.md");
    expect(got.text).toBe('@a.txt\n@"docs/my file.md"\nplease compare with ');
    expect(got.cursor).toBe(got.text.length);
  });

  it("lists a file once however often it is picked", () => {
    const once = insertMention("@x", 0, 2, "x.ts");
    const twice = insertMention(once.text + "@x", once.text.length, once.text.length + 2, "x.ts");
    expect(twice.text).toBe("@x.ts\n");
  });
});

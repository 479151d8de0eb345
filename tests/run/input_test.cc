/*
 * These tests check how an InputConfig turns a user message, the stored history and a workspace
 * path into the message list handed to the model. The list opens with one system message holding
 * fixed rules, paths, the approval mode and a note on unusable attachments; then come the repaired
 * history and the new user message. Text files reach the model as @ path lines, and images as
 * inlined parts. Most tests compare whole strings, so a changed word or line break in the built
 * text fails them. Several also compare message pointers, to tell a message passed through from an
 * altered copy.
 */
#include "run/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/path.h"
#include "contract/contract.h"
#include "fsx/fsx.h"
#include "message/message.h"
#include "run/helpers.h"

namespace tessarune::run {
namespace {

namespace fw = framework;
using message::Attachment;
using testing::TempDir;

// The expected opening of the system message, compared byte for byte by the context tests below.
// It must match the rules text that buildInput emits, and it ends in a newline so that the next
// block can be appended directly.
const std::string kRules =
    "[Context]\n"
    "IMPORTANT RULES:\n"
    "  1. Always use filesystem tools to look up real code before answering. Do not guess or make up "
    "information.\n"
    "  2. After using tools (even if they return no results), you MUST write a text response to the user "
    "summarizing what you found.\n"
    "  3. Never end your turn without a text response — tool calls alone are not sufficient.\n"
    "  4. When asked to build or test code, use the execute tool to run the command.\n"
    "     Each example has its own CMakeLists.txt. To build an example, run:\n"
    "       cd <example-dir> && cmake -B build && cmake --build build\n"
    "     NEVER assume a build succeeded without actually running it.\n"
    "  5. When writing or editing a file and then claiming it compiles, you MUST run the build tool to "
    "verify.\n"
    "  6. A line at the start of a user message that begins with @ is a file path injected by the system, "
    "not "
    "words the user typed.\n"
    "     Pass it to read_file exactly as written; when the path is wrapped in double quotes, drop the "
    "quotes.\n"
    "     An absolute path is used as-is; a relative one is resolved from the project root.\n"
    "  7. Attachment contents are NOT included in the message. Before answering about an attached file, you "
    "MUST call read_file on its @ path.\n"
    "     For a large file, read it in chunks with read_file's offset and limit (the tool returns at most "
    "2000 "
    "lines per call).\n"
    "  8. A file named in the prompt as \"cannot be processed yet\" is not available to you. Say so; do not "
    "try "
    "to read it as text.\n";

// Stamps the attachments onto the message and leaves the text alone; turning them into @ lines,
// image parts or note lines is left to buildInput.
fw::MessagePtr userWith(std::string text, std::vector<Attachment> files) {
  fw::MessagePtr m = message::NewUser(std::move(text));
  message::StampAttachments(m, files);
  return m;
}

// Each pair is a call id and a tool name, in that order. Repeated ids and empty names are kept as
// given, because the history repair table needs both.
fw::MessagePtr assistantCalling(std::vector<std::pair<std::string, std::string>> calls) {
  std::vector<message::ToolCall> list;
  for (auto& [id, name] : calls) list.push_back({.ID = id, .Name = name, .Args = "{}"});
  return message::NewAssistant("", list);
}

// Fills every block of the system message at once to fix their order and the line breaks between
// them. Of the entries in the root, only docs and src are listed, in sorted order: the hidden
// .git, the plain file README and the symlink to a directory are left out.
TEST(BuildInput, OneExactContextBlock) {
  TempDir root;
  root.write("src/main.cpp", "int main() {}\n");
  root.write("docs/a.md", "a");
  root.write(".git/HEAD", "x");
  root.write("README", "r");
  ASSERT_EQ(::symlink((root / "src").c_str(), (root / "link").c_str()), 0);
  const std::string r = root.path();

  InputConfig cfg{.ProjectRoot = "/unused", .ExamplesDir = "/opt/examples", .Workspace = "/data/sessions"};
  // The root in the context must win over both the configured /unused and the /ignored argument,
  // so neither of those may show up in the expected text. The workspace argument likewise wins
  // over the configured /data/sessions.
  const Context ctx =
      contract::WithMode(fsx::WithProjectRoot(Context(), r), std::string(contract::ModeTrusted));
  fw::MessagePtr user =
      userWith("what is this?", {{.Name = "a.zip", .Path = "a.zip", .MIME = "application/zip"}});
  AgentInput in = cfg.buildInput(ctx, user, {}, "/data/sessions/s1/workspace", "/ignored");

  ASSERT_EQ(in.Messages.size(), 2u);
  EXPECT_TRUE(in.EnableStreaming);
  EXPECT_EQ(in.Messages[0]->role, "system");
  EXPECT_EQ(
      in.Messages[0]->content,
      kRules + "Project root: " + r +
          "\n"
          "  IMPORTANT: Always pass the project root as the path argument when using filesystem tools.\n"
          "  - grep(pattern=\"...\", path=\"" +
          r +
          "\")\n"
          "  - glob(pattern=\"" +
          r +
          "/**/*.cpp\")\n"
          "  - read_file(file_path=\"" +
          r +
          "/some/file.cpp\")\n"
          "  grep and glob recurse into ALL subdirectories under the given path.\n"
          "  Top-level subdirectories of the project root:\n"
          "    - " +
          r + "/docs/\n    - " + r +
          "/src/\n"
          "  Use these tools to read actual source code before answering questions about the codebase.\n"
          "Agent framework examples: /opt/examples\n"
          "Session workspace: /data/sessions/s1/workspace\n"
          "  Files uploaded for this session live there. Use filesystem tools with this path.\n"
          "Approval mode: trusted — writes inside the project root, the session workspace and the "
          "configuration run without asking.\n"
          "The user attached files that cannot be processed yet:\n"
          "  - a.zip (application/zip; not supported yet)\n"
          "These files are not available to you. Say so plainly; do not claim to have read them, and do "
          "not try to read them as text.");
  // Pointer equality is meant here: the zip yields neither an @ line nor an image part, so there
  // is nothing to add and no copy is made. The model hears of the file only through the system
  // message.
  EXPECT_EQ(in.Messages[1], user) << "a message without usable files is sent as it is";
}

// Covers where each path comes from when the stronger source is absent. Without a root in the
// context, the round root argument beats the configured default; with both empty, the whole
// project root block disappears. An empty workspace argument falls back to the configured one, and
// an examples directory equal to the root gets no line of its own. A context without a mode reads
// as default.
TEST(BuildInput, RootsExamplesWorkspaceAndModes) {
  struct Case {
    std::string name;
    InputConfig cfg;
    Context ctx;
    std::string workspace, round_root;
    // Only the part after kRules, which the loop puts in front.
    std::string want_after_rules;
  };
  const std::vector<Case> cases = {
      {"no root at all", {}, Context(), "", "", "Approval mode: default — tools ask before they run."},
      {"the caller's root, unreadable",
       {.ProjectRoot = "/default"},
       contract::WithMode(Context(), std::string(contract::ModeFull)),
       "",
       "/nowhere/at/all",
       "Project root: /nowhere/at/all\n"
       "  IMPORTANT: Always pass the project root as the path argument when using filesystem tools.\n"
       "  - grep(pattern=\"...\", path=\"/nowhere/at/all\")\n"
       "  - glob(pattern=\"/nowhere/at/all/**/*.cpp\")\n"
       "  - read_file(file_path=\"/nowhere/at/all/some/file.cpp\")\n"
       "  grep and glob recurse into ALL subdirectories under the given path.\n"
       "  Use these tools to read actual source code before answering questions about the codebase.\n"
       "Approval mode: full — every tool runs without asking."},
      {"examples equal to the root, fallback workspace",
       {.ProjectRoot = "/nowhere", .ExamplesDir = "/nowhere", .Workspace = "/data/sessions"},
       Context(),
       "",
       "",
       "Project root: /nowhere\n"
       "  IMPORTANT: Always pass the project root as the path argument when using filesystem tools.\n"
       "  - grep(pattern=\"...\", path=\"/nowhere\")\n"
       "  - glob(pattern=\"/nowhere/**/*.cpp\")\n"
       "  - read_file(file_path=\"/nowhere/some/file.cpp\")\n"
       "  grep and glob recurse into ALL subdirectories under the given path.\n"
       "  Use these tools to read actual source code before answering questions about the codebase.\n"
       "Session workspace: /data/sessions\n"
       "  Files uploaded for this session live there. Use filesystem tools with this path.\n"
       "Approval mode: default — tools ask before they run."},
  };
  for (const Case& c : cases) {
    // A null user message adds nothing to the list, so the system message stands alone and the
    // size must be 1.
    AgentInput in = c.cfg.buildInput(c.ctx, nullptr, {}, c.workspace, c.round_root);
    ASSERT_EQ(in.Messages.size(), 1u) << c.name;
    EXPECT_EQ(in.Messages[0]->content, kRules + c.want_after_rules) << c.name;
  }
}

// The block can also be asked for on its own. The context's root /q beats the configured /p, and
// with neither the result is an empty string rather than a block with an empty path.
TEST(RoundProjectRootBlock, TheContextsRootElseTheDefaultElseNothing) {
  const InputConfig none;
  EXPECT_EQ(none.RoundProjectRootBlock(Context()), "");
  const InputConfig cfg{.ProjectRoot = "/p"};
  const std::string block = cfg.RoundProjectRootBlock(fsx::WithProjectRoot(Context(), "/q"));
  EXPECT_EQ(block.substr(0, block.find('\n')), "Project root: /q");
  // Taking what follows the last newline also shows that the block does not end in one; a trailing
  // newline would make this substring empty.
  EXPECT_EQ(block.substr(block.rfind('\n') + 1),
            "  Use these tools to read actual source code before answering questions about the codebase.");
  // The 16 characters are the 14 of the label with its trailing space plus the 2 of /p.
  EXPECT_EQ(cfg.RoundProjectRootBlock(Context()).substr(0, 16), "Project root: /p");
}

// One attachment case: the files written into the workspace, and what the model gets.
struct AttachmentCase {
  std::string name;
  std::vector<Attachment> files;
  std::vector<std::pair<std::string, int64_t>> sizes;  // workspace files to make, sparse, of these sizes
  std::string want_text;                               // the user text the model reads ("" when none)
  std::vector<std::string> want_images;                // MIME types of the inlined images, in order
  std::vector<std::string> want_note;                  // the note's file lines
};

// Each test gets a fresh workspace directory, but the rows of one table share it, so a file made
// for an earlier row is still there for the later ones. File names must therefore not clash
// between rows, least of all the one that has to be missing.
class Attachments : public ::testing::Test {
 protected:
  TempDir ws;

  // Creates an empty file and then stretches it with ftruncate, which writes no data. That is what
  // makes a 64 GiB file affordable on a file system with sparse files.
  void make(const std::string& rel, int64_t size) {
    const std::string full = ws.write(rel, "");
    const int fd = ::open(full.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0) << rel;
    ::close(fd);
  }

  // Runs one row through buildInput and checks three things: the user message sent, the untouched
  // original, and the note in the system message. A failed ASSERT leaves only this function, so
  // the table loop still goes on to the next row.
  void check(const AttachmentCase& c) {
    SCOPED_TRACE(c.name);
    for (const auto& [rel, size] : c.sizes) make(rel, size);
    fw::MessagePtr user = userWith("hello", c.files);
    AgentInput in = InputConfig{}.buildInput(Context(), user, {}, ws.path(), "");
    ASSERT_EQ(in.Messages.size(), 2u);
    const fw::MessagePtr& sent = in.Messages[1];

    std::string text = sent->content;
    std::vector<std::string> images;
    // With at least one image the message changes form: content becomes empty, the text moves to
    // part 0 and the images follow from part 1 in attachment order. Without images the text stays
    // in content.
    if (!c.want_images.empty()) {
      EXPECT_EQ(sent->content, "");
      ASSERT_FALSE(sent->user_input_multi_content.empty());
      EXPECT_EQ(sent->user_input_multi_content[0].type, "text");
      text = sent->user_input_multi_content[0].text;
      for (size_t i = 1; i < sent->user_input_multi_content.size(); ++i) {
        const fw::InputPart& p = sent->user_input_multi_content[i];
        EXPECT_EQ(p.type, "image_url");
        ASSERT_TRUE(p.image.has_value());
        EXPECT_EQ(p.image->detail, "auto");
        images.push_back(p.image->media.mime_type);
      }
    }
    EXPECT_EQ(text, c.want_text);
    EXPECT_EQ(images, c.want_images);
    EXPECT_EQ(message::ReadAttachments(sent), c.files) << "the copy keeps its attachment list";
    EXPECT_EQ(user->content, "hello") << "the stored message is not changed";

    const std::string& system = in.Messages[0]->content;
    const std::string head = "\nThe user attached files that cannot be processed yet:\n";
    // The search drops the leading newline of head, so the match position is that of the sentence
    // itself, not of the line break before it.
    const size_t at = system.find(head.substr(1));
    // No unusable files means no note at all, not a heading with an empty list.
    if (c.want_note.empty()) {
      EXPECT_EQ(at, std::string::npos) << system;
      return;
    }
    ASSERT_NE(at, std::string::npos) << system;
    const std::string tail =
        "\nThese files are not available to you. Say so plainly; do not claim to have read them, and do not "
        "try "
        "to read them as text.";
    // The note has to be the last thing in the system message; the slice below relies on that.
    ASSERT_TRUE(system.ends_with(tail));
    // Cuts out the lines between heading and closing sentence. As the match starts one character
    // into head, the list begins at the match position plus head.size() - 1: head has 55
    // characters, so a match at 100 puts the first file line at 154. The closing text starts with
    // a newline, so the last file line comes out without one.
    const std::string lines =
        system.substr(at + head.size() - 1, system.size() - tail.size() - at - head.size() + 1);
    EXPECT_EQ(text::split(lines, "\n"), c.want_note);
  }
};

// Each row sorts attachments into three groups: text becomes an @ line, an image is inlined, and
// anything else goes into the note with its reason. One message may mix all three, as the first
// row does.
TEST_F(Attachments, Table) {
  const std::string w = ws.path();
  // Spells the limit out as a number, so the row that uses kMaxImageBytes + 1 also pins the
  // constant to 5242880, which is 5 * 1024 * 1024.
  const std::string limit_note = "the image is 5242881 bytes, over the 5242880 byte limit";
  // Text files are mentioned by type alone: up/notes.md is never created and still gets its @
  // line, while an image has to be opened and measured. A given MIME type decides, compared
  // without regard to case, and SVG counts as text. Without a type the name decides, so ok.jpg
  // becomes image/jpeg and .gitignore is text, but Makefile is unknown. A blank or tab puts the
  // path in double quotes. The size limit is inclusive: 5242880 bytes pass and 5242881 do not.
  const std::vector<AttachmentCase> cases = {
      {"markdown, picture and archive",
       {{.Name = "notes.md", .Path = "up/notes.md", .Size = 3},
        {.Name = "pic.png", .Path = "up/pic.png", .MIME = "image/png"},
        {.Name = "a.zip", .Path = "a.zip", .MIME = "application/zip"}},
       {{"up/pic.png", 16}},
       "@" + w + "/up/notes.md\n\nhello",
       {"image/png"},
       {"  - a.zip (application/zip; not supported yet)"}},
      {"archives of no or an unknown type",
       {{.Name = "b.zip", .Path = "b.zip"},
        {.Name = "c.bin", .Path = "c.bin", .MIME = " application/octet-stream "}},
       {},
       "hello",
       {},
       {"  - b.zip (binary or unknown type; not supported yet)",
        "  - c.bin (binary or unknown type; not supported yet)"}},
      {"a blank and a tab in paths",
       {{.Name = "my notes.md", .Path = "my notes.md"}, {.Name = "t", .Path = "a\tb.txt"}},
       {},
       "@\"" + w + "/my notes.md\"\n@\"" + w + "/a\tb.txt\"\n\nhello",
       {},
       {}},
      {"SVG is text, not an image",
       {{.Name = "logo.svg", .Path = "logo.svg", .MIME = "image/svg+xml"}},
       {{"logo.svg", 10}},
       "@" + w + "/logo.svg\n\nhello",
       {},
       {}},
      {"text by its MIME type, and by extension only without one",
       {{.Name = "data", .Path = "data", .MIME = "Application/JSON"},
        {.Name = "Makefile", .Path = "Makefile"},
        {.Name = ".gitignore", .Path = ".gitignore"}},
       {},
       "@" + w + "/data\n@" + w + "/.gitignore\n\nhello",
       {},
       {"  - Makefile (binary or unknown type; not supported yet)"}},
      {"an image of exactly the limit, and one byte more",
       {{.Name = "ok.jpg", .Path = "ok.jpg"}, {.Name = "big.png", .Path = "big.png", .MIME = "image/png"}},
       {{"ok.jpg", kMaxImageBytes}, {"big.png", kMaxImageBytes + 1}},
       "hello",
       {"image/jpeg"},
       {"  - big.png (cannot be processed: " + limit_note + ")"}},
      {"a sparse 64 GiB image is measured, not read",
       {{.Name = "huge.webp", .Path = "huge.webp"}},
       {{"huge.webp", int64_t{64} << 30}},
       "hello",
       {},
       {"  - huge.webp (cannot be processed: the image is 68719476736 bytes, over the 5242880 byte limit)"}},
      {"a missing image",
       {{.Name = "gone.gif", .Path = "gone.gif", .MIME = "image/gif"}},
       {},
       "hello",
       {},
       {"  - gone.gif (cannot be processed: open " + w + "/gone.gif: no such file or directory)"}},
  };
  for (const AttachmentCase& c : cases) check(c);
}

// The explicit length of 10 matters: the data holds a zero byte, and a string built from the bare
// literal would stop there and lose the byte after it.
TEST_F(Attachments, AnInlinedImageCarriesTheFilesBytes) {
  ws.write("p.png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
  AgentInput in = InputConfig{}.buildInput(
      Context(), userWith("", {{.Name = "p.png", .Path = "p.png", .MIME = "image/png"}}), {}, ws.path(), "");
  const auto& parts = in.Messages[1]->user_input_multi_content;
  // An empty text gets no part, so the image sits at index 0 here, whereas in the table rows the
  // text takes that place.
  ASSERT_EQ(parts.size(), 1u) << "no text part for an empty text";
  EXPECT_EQ(parts[0].image->media.base64data, base64::encode(std::string("\x89PNG\r\n\x1a\n\0\x01", 10)));
}

// A path that looked fine when the message was stored may point elsewhere by the time the turn
// runs, so buildInput has to judge what is on disk at that moment. All five attachments must end
// up in the note, and the user text must go out with no image part.
TEST_F(Attachments, WhatTheWorkspaceHoldsWhenTheTurnRunsIsCheckedAgain) {
  // Put in place after the message was accepted: a link out, a climb out, a pipe and a folder,
  // each under a picture's name. None is read, and none holds the turn up.
  TempDir outside;
  const std::string secret = outside.write("secret.png", "not for the model");
  ASSERT_EQ(::symlink(secret.c_str(), (ws / "linked.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (ws / "out").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits until a writer appears. No writer ever comes
  // here, so a reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ws / "pipe.png").c_str(), 0600), 0);
  // Writing a file below folder.png makes folder.png itself a directory.
  ws.write("folder.png/x", "");
  const std::vector<Attachment> files = {
      {.Name = "linked.png", .Path = "linked.png", .MIME = "image/png"},
      {.Name = "through.png", .Path = "out/secret.png", .MIME = "image/png"},
      {.Name = "up.png", .Path = "../" + path::base(outside.path()) + "/secret.png", .MIME = "image/png"},
      {.Name = "pipe.png", .Path = "pipe.png", .MIME = "image/png"},
      {.Name = "folder.png", .Path = "folder.png", .MIME = "image/png"},
  };
  AgentInput in = InputConfig{}.buildInput(Context(), userWith("look", files), {}, ws.path(), "");
  ASSERT_EQ(in.Messages.size(), 2u);
  EXPECT_EQ(in.Messages[1]->content, "look");
  // An empty part list shows that nothing was inlined; the later search for the file's text covers
  // the note, where an error message could have quoted it.
  EXPECT_TRUE(in.Messages[1]->user_input_multi_content.empty());
  const std::string& system = in.Messages[0]->content;
  for (const Attachment& a : files) {
    EXPECT_NE(system.find("  - " + a.Name + " (cannot be processed: "), std::string::npos) << a.Name;
  }
  EXPECT_EQ(system.find("not for the model"), std::string::npos);
  EXPECT_NE(system.find("\"pipe.png\" is not a regular file"), std::string::npos) << system;
}

// Of four stored messages the sub-agent's is dropped, so the list holds the system message, three
// from history and the new one: five. The earlier message mentions a.md again but not its picture,
// and it does so in a copy, because the stored record must keep its original text.
TEST(BuildInput, HistoryLeavesOutSubAgentsAndMentionsEarlierReadableFiles) {
  fw::MessagePtr earlier =
      userWith("see these", {{.Name = "a.md", .Path = "a.md"}, {.Name = "p.png", .Path = "p.png"}});
  fw::MessagePtr pictureOnly = userWith("a picture", {{.Name = "p.png", .Path = "p.png"}});
  fw::MessagePtr sub = message::NewAssistant("inner work", {});
  message::StampSubagent(sub);
  fw::MessagePtr answer = message::NewAssistant("done", {});
  const std::vector<fw::MessagePtr> history = {earlier, sub, answer, pictureOnly};

  AgentInput in = InputConfig{}.buildInput(Context(), message::NewUser("next"), history, "/ws", "");
  ASSERT_EQ(in.Messages.size(), 5u);
  EXPECT_EQ(in.Messages[1]->content, "@/ws/a.md\n\nsee these");
  EXPECT_NE(in.Messages[1], earlier) << "a copy, not the stored message";
  EXPECT_EQ(earlier->content, "see these");
  EXPECT_EQ(in.Messages[2], answer);
  // With only a picture attached there is nothing to mention, so the stored message itself is
  // passed on.
  EXPECT_EQ(in.Messages[3], pictureOnly) << "images of earlier turns are not sent again";
  EXPECT_EQ(in.Messages[4]->content, "next");
}

// A call stored before it ran may have had its effect: the model is told so, not that it never ran.
std::string synthesized(const std::string& name) {
  return "[no result] \"" + name +
         "\" has no result: the server stopped, or the turn ended, while it was running or before it ran. "
         "Its "
         "effect is unknown: it may have run in full, in part, or not at all. Check what it did before you "
         "rely on it or call it again.";
}

// A compact picture of a message list: "u:text", "a:id,id", "t:id=content".
std::vector<std::string> shape(std::span<const fw::MessagePtr> list) {
  std::vector<std::string> out;
  for (const fw::MessagePtr& m : list) {
    if (m->role == "tool") {
      out.push_back("t:" + m->tool_call_id + "/" + m->tool_name + "=" + m->content);
    } else if (!m->tool_calls.empty()) {
      std::string ids;
      for (const auto& c : m->tool_calls) ids += (ids.empty() ? "" : ",") + c.id;
      out.push_back("a:" + ids);
    } else {
      out.push_back(m->role.substr(0, 1) + ":" + m->content);
    }
  }
  return out;
}

// Checks that every tool call in the list sent to the model is answered before the next ordinary
// message. Missing results are made up, surplus ones are dropped, and real ones keep the order in
// which they were stored, even if that differs from the order of the calls.
TEST(BuildInput, HistoryRepairTable) {
  fw::MessagePtr ab = assistantCalling({{"A", "read"}, {"B", "write"}});
  fw::MessagePtr anon = assistantCalling({{"C", ""}});
  auto result = [](std::string id, std::string name) { return message::NewToolResult(id, name, "ok"); };
  struct Case {
    std::string name;
    std::vector<fw::MessagePtr> history;
    std::vector<std::string> want;
  };
  // In the second row the calls A and B are open, the result for B arrives, and then comes a user
  // message. A is still open at that point, so its made-up result goes in before that message.
  // Open calls are counted, not just looked up by id: two calls with id A and one result leave one
  // to make up. A null entry in the history is skipped.
  const std::vector<Case> cases = {
      {"well formed stays as it is",
       {message::NewUser("q"), ab, result("B", "write"), result("A", "read"), message::NewAssistant("x", {})},
       {"u:q", "a:A,B", "t:B/write=ok", "t:A/read=ok", "a:x"}},
      {"a missing result is made up before the next message",
       {ab, result("B", "write"), message::NewUser("u")},
       {"a:A,B", "t:B/write=ok", "t:A/read=" + synthesized("read"), "u:u"}},
      {"results that answer nothing pending disappear",
       {ab, result("A", "read"), result("B", "write"), message::NewUser("u"), result("A", "read"),
        result("Z", "x")},
       {"a:A,B", "t:A/read=ok", "t:B/write=ok", "u:u"}},
      {"calls without results at the end",
       {message::NewUser("q"), ab},
       {"u:q", "a:A,B", "t:A/read=" + synthesized("read"), "t:B/write=" + synthesized("write")}},
      {"two calls of one id need two results",
       {assistantCalling({{"A", "read"}, {"A", "read"}}), result("A", "read"), message::NewUser("u")},
       {"a:A,A", "t:A/read=ok", "t:A/read=" + synthesized("read"), "u:u"}},
      {"a call without a name, and a missing message",
       {anon, nullptr},
       {"a:C", "t:C/=" + synthesized("the tool")}},
  };
  for (const Case& c : cases) {
    AgentInput in = InputConfig{}.buildInput(Context(), nullptr, c.history, "", "");
    // Skips the system message. As the user message is null, the rest is exactly the repaired
    // history.
    EXPECT_EQ(shape(std::span(in.Messages).subspan(1)), c.want) << c.name;
  }
  // A well-formed history is passed on as the very same records.
  const std::vector<fw::MessagePtr> fine = {ab, result("A", "read"), result("B", "write")};
  AgentInput in = InputConfig{}.buildInput(Context(), nullptr, fine, "", "");
  // The indexes are one higher than in the history, because the system message comes first.
  EXPECT_EQ(in.Messages[1], fine[0]);
  EXPECT_EQ(in.Messages[3], fine[2]);
}

}  // namespace
}  // namespace tessarune::run

// The attachments of a user message: images inlined as base64 parts, readable files mentioned by
// path for the agent to read itself, everything else named in a note for the context block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "message/message.h"
#include "run/input.h"
#include "run/input_parts.h"

namespace tessarune::run::detail {
namespace {

namespace fw = framework;
using message::Attachment;

// Entries in these tables must be lower case: the callers lower the word and among compares it
// exactly.
constexpr std::array<std::string_view, 5> kImageMIMEs = {"image/png", "image/jpeg", "image/jpg", "image/gif",
                                                         "image/webp"};
constexpr std::array<std::string_view, 5> kImageExts = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
constexpr std::array<std::string_view, 6> kTextMIMEs = {"application/xml",    "application/json",
                                                        "application/toml",   "application/yaml",
                                                        "application/x-yaml", "application/javascript"};
// The size must match the number of entries: a larger one would compile and leave empty strings at
// the end. An SVG counts as text here, so it is mentioned by path even with the type
// "image/svg+xml", which is not among the image types.
constexpr std::array<std::string_view, 65> kTextExts = {
    ".txt",  ".md",   ".markdown", ".rst",     ".adoc",     ".log",  ".csv", ".tsv", ".json", ".jsonl",
    ".yaml", ".yml",  ".toml",     ".ini",     ".cfg",      ".conf", ".env", ".xml", ".html", ".htm",
    ".css",  ".svg",  ".sql",      ".graphql", ".proto",    ".go",   ".py",  ".js",  ".jsx",  ".ts",
    ".tsx",  ".java", ".kt",       ".kts",     ".scala",    ".c",    ".h",   ".cc",  ".cpp",  ".hpp",
    ".rs",   ".rb",   ".php",      ".sh",      ".bash",     ".ps1",  ".bat", ".cmd", ".lua",  ".swift",
    ".dart", ".vue",  ".svelte",   ".ex",      ".exs",      ".erl",  ".hs",  ".clj", ".tf",   ".m",
    ".mm",   ".r",    ".pl",       ".tex",     ".gitignore"};

template <size_t N>
bool among(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

std::string lowerMIME(const Attachment& a) {
  return text::to_lower(text::trim_space(a.MIME));
}

// A given MIME type decides alone, and the extension counts only without one: "photo.png" sent as
// "application/octet-stream" is not an image.
bool isImage(const Attachment& a) {
  if (!a.MIME.empty()) return among(kImageMIMEs, lowerMIME(a));
  return among(kImageExts, text::to_lower(path::ext(a.Path)));
}

// Here either sign is enough, unlike in isImage: "main.go" sent as "application/octet-stream" is
// readable by its extension. A type with parameters, such as "application/json; charset=utf-8",
// misses the table and also depends on the extension.
bool isReadableText(const Attachment& a) {
  const std::string mime = lowerMIME(a);
  if (mime.starts_with("text/") || among(kTextMIMEs, mime)) return true;
  const std::string ext = text::to_lower(path::ext(a.Path));
  return !ext.empty() && among(kTextExts, ext);
}

// "@" and the path, in double quotes when it holds a blank or a tab.
std::string mentionPath(const std::string& p) {
  if (p.find_first_of(" \t") == std::string::npos) return "@" + p;
  return "@\"" + p + "\"";
}

// The mentions of the readable (non-image) attachments, then a blank line; "" when none.
std::string attachmentPaths(std::span<const Attachment> list, std::string_view workspace) {
  std::vector<std::string> mentions;
  for (const Attachment& a : list) {
    if (!isImage(a) && isReadableText(a)) mentions.push_back(mentionPath(path::join(workspace, a.Path)));
  }
  if (mentions.empty()) return "";
  return text::join(mentions, "\n") + "\n\n";
}

// At most kMaxImageBytes + 1 bytes are read, so a huge file costs nothing; its size is reported.
// The name is resolved again now, inside the workspace's real folder, since a link or a ".." may
// have been put in place after the message was accepted; only a regular file is read, and opening
// never follows a link nor waits on a pipe.
Result<std::string> readImage(std::string_view workspace, const std::string& name) {
  const std::string file = TRY(path::resolve_under(workspace, name));
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fs::sys_error("open", file, errno));
  // Closes the descriptor on every return below, including the early ones for errors.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor and not the path, so the checks and the read concern the same
  // file even if the name is replaced in between.
  if (::fstat(fd, &st) != 0) return fail(fs::sys_error("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", text::quote(name));
  auto tooLarge = [](int64_t size) {
    return failf("the image is {} bytes, over the {} byte limit", size, kMaxImageBytes);
  };
  if (st.st_size > kMaxImageBytes) return tooLarge(st.st_size);

  // The extra byte tells a file at the limit from one over it: with a limit of 100, reading 100
  // bytes is accepted and reading 101 is refused.
  std::string data(static_cast<size_t>(kMaxImageBytes) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or a full buffer. A call interrupted by a signal is simply repeated.
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::sys_error("read", file, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The file grew after it was measured.
  if (got > static_cast<size_t>(kMaxImageBytes)) return tooLarge(std::max<int64_t>(st.st_size, got));
  // Cuts off the unused zero bytes, which would otherwise be encoded as part of the image.
  data.resize(got);
  return data;
}

// A failed read is returned to the caller, which names the file in the note and carries on with
// the other attachments. The type is taken from the extension only when the attachment has none.
Result<fw::InputPart> inlineImage(const Attachment& a, std::string_view workspace) {
  const std::string data = TRY(readImage(workspace, a.Path));
  fw::InputPart part{.type = "image_url"};
  part.image = fw::InputImage{.media = {.base64data = base64::encode(data),
                                        .mime_type = a.MIME.empty() ? message::MIMEOfExt(a.Path) : a.MIME},
                              .detail = "auto"};
  return part;
}

std::string unsupportedReason(const Attachment& a) {
  const std::string_view mime = text::trim_space(a.MIME);
  // "application/octet-stream" says no more about the content than a missing type does, so both
  // get the same wording.
  if (mime.empty() || mime == "application/octet-stream") return "binary or unknown type; not supported yet";
  return std::string(mime) + "; not supported yet";
}

}  // namespace

// Sorts each attachment one of three ways: images become parts, readable files become mentions
// before the text, and the rest go into the note. The note is returned beside the message, not
// inside it, and can be set even when the message comes back unchanged. Attachments that cannot be
// decoded count as none.
Assembled assembleAttachments(const fw::MessagePtr& user, std::string_view workspace) {
  const std::vector<Attachment> list = message::ReadAttachments(user).value_or(std::vector<Attachment>{});
  std::vector<std::string> lines;
  std::vector<const Attachment*> images;
  for (const Attachment& a : list) {
    if (isImage(a)) {
      images.push_back(&a);
    } else if (!isReadableText(a)) {
      lines.push_back(fmt::format("  - {} ({})", a.Name, unsupportedReason(a)));
    }
  }
  std::vector<fw::InputPart> parts;
  // Images are read after the sorting, so those that fail come last in the note, after the
  // unsupported files.
  for (const Attachment* a : images) {
    auto part = inlineImage(*a, workspace);
    if (part) {
      parts.push_back(std::move(*part));
    } else {
      lines.push_back(fmt::format("  - {} (cannot be processed: {})", a->Name, part.error().message()));
    }
  }

  Assembled out{.message = user};
  if (!lines.empty()) {
    out.note = "\nThe user attached files that cannot be processed yet:\n" + text::join(lines, "\n") +
               "\nThese files are not available to you. Say so plainly; do not claim to have read them, " +
               "and do not try to read them as text.";
  }
  const std::string mentions = attachmentPaths(list, workspace);
  if (mentions.empty() && parts.empty()) return out;

  // The message is shared through its pointer, so the changes go into a copy; otherwise other
  // holders would see the mentions and the image data too.
  auto copy = std::make_shared<fw::Message>(*user);
  const std::string text = mentions + user->content;
  if (parts.empty()) {
    copy->content = text;
  } else {
    // With images the text moves into the first part, and content is emptied so the same text is
    // not carried twice.
    copy->content.clear();
    copy->user_input_multi_content.clear();
    // A message with images alone has no text, and then no empty text part is added.
    if (!text.empty()) copy->user_input_multi_content.push_back(fw::InputPart{.type = "text", .text = text});
    for (fw::InputPart& p : parts) copy->user_input_multi_content.push_back(std::move(p));
  }
  out.message = std::move(copy);
  return out;
}

// Earlier messages get only the mentions of readable files: images are not read again and no note
// is made. When there is nothing to add, the same pointer comes back; otherwise a copy does, so
// the stored message keeps its own text. The message must not be null.
fw::MessagePtr withHistoryAttachmentPaths(const fw::MessagePtr& m, std::string_view workspace) {
  if (m->role != fw::kRoleUser) return m;
  const auto list = message::ReadAttachments(m);
  if (!list || list->empty()) return m;
  const std::string mentions = attachmentPaths(*list, workspace);
  if (mentions.empty()) return m;
  auto copy = std::make_shared<fw::Message>(*m);
  copy->content = mentions + m->content;
  return copy;
}

}  // namespace tessarune::run::detail

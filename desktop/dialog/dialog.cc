#include "desktop/dialog/dialog.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "process/process.h"

namespace tessarune::desktop::dialog {
namespace {

// The most text a dialog shows. A longer one (an answer's body quoted in an error) makes an
// argument the system refuses to start a program with, and the dialog would not show at all; the
// log has the whole text.
constexpr size_t kMaxText = 4 << 10;
constexpr std::string_view kCutMark = "…";

// text when it fits in max bytes, else its longest UTF-8 prefix that fits with the cut mark.
std::string bounded(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  const size_t room = max > kCutMark.size() ? max - kCutMark.size() : 0;
  return std::string(text::cut_utf8(text, room)) + std::string(kCutMark);
}

struct Kind {
  std::string_view zenity;   // zenity's option for the kind
  std::string_view kdialog;  // kdialog's
};

constexpr Kind kError{"--error", "--error"};
constexpr Kind kQuestion{"--question", "--yesno"};
constexpr Kind kInfo{"--info", "--msgbox"};

// text as Pango markup shows it: the three characters markup gives meaning escaped.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// True when the program was found, ran and exited 0.
bool answered_yes(std::string_view name, std::vector<std::string> args) {
  const auto program = process::look_path(name);
  if (!program) return false;
  args.insert(args.begin(), *program);
  auto run = process::run(Context(), process::Spec{.argv = std::move(args)});
  return run && run->status.exited() && run->status.code == 0;
}

bool show(const Kind& kind, const std::string& title, std::string_view full_text) {
  const std::string text = bounded(full_text, kMaxText);
  if (answered_yes("zenity",
                   {std::string(kind.zenity), "--title=" + title, "--text=" + escape_markup(text)})) {
    return true;
  }
  return answered_yes("kdialog", {"--title", title, std::string(kind.kdialog), text});
}

}  // namespace

void ShowError(const i18n::Catalog& cat, std::string_view log_path, const Error& err) {
  // The error gives way, so that the path of the log stays in view.
  const std::string log = cat.Text("dialog.log") + std::string(log_path);
  const size_t room = kMaxText > log.size() ? kMaxText - log.size() : 0;
  (void)show(kError, cat.Text("dialog.startFailed"), bounded(err.message(), room) + log);
}

bool ShowConfirm(const i18n::Catalog& cat, std::string_view text) {
  return show(kQuestion, cat.Text("dialog.update"), text);
}

void ShowInfo(const i18n::Catalog& cat, std::string_view text) {
  (void)show(kInfo, cat.Text("dialog.update"), text);
}

}  // namespace tessarune::desktop::dialog

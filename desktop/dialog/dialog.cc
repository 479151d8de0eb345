#include "desktop/dialog/dialog.h"

#include <string>
#include <vector>

#include "process/process.h"

namespace tessarune::desktop::dialog {
namespace {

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

bool show(const Kind& kind, const std::string& title, std::string_view text) {
  if (answered_yes("zenity",
                   {std::string(kind.zenity), "--title=" + title, "--text=" + escape_markup(text)})) {
    return true;
  }
  return answered_yes("kdialog", {"--title", title, std::string(kind.kdialog), std::string(text)});
}

}  // namespace

void ShowError(const i18n::Catalog& cat, std::string_view log_path, const Error& err) {
  const std::string text = err.message() + cat.Text("dialog.log") + std::string(log_path);
  (void)show(kError, cat.Text("dialog.startFailed"), text);
}

bool ShowConfirm(const i18n::Catalog& cat, std::string_view text) {
  return show(kQuestion, cat.Text("dialog.update"), text);
}

void ShowInfo(const i18n::Catalog& cat, std::string_view text) {
  (void)show(kInfo, cat.Text("dialog.update"), text);
}

}  // namespace tessarune::desktop::dialog

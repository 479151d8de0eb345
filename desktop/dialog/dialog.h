// The launcher's dialogs: an error, a yes-or-no question and an information message, shown through
// the desktop's own dialog programs, zenity first and kdialog second, looked up on PATH.
//
// A dialog blocks its caller until the program exits. Any exit of zenity but 0 (a no, a closed
// dialog, a failure to run) passes the same dialog on to kdialog when that is found; with neither
// program nothing is shown. Titles come from the catalog given. The texts reach the programs as
// arguments, never through a shell; zenity reads its text as Pango markup, so "&", "<" and ">"
// are escaped for it. A dialog shows at most 4 KiB of text: a longer one is cut (on a character
// boundary, marked "…"), an error's text before the path of the log.
#pragma once

#include <string_view>

#include "base/error.h"
#include "desktop/i18n/i18n.h"

namespace tessarune::desktop::dialog {

// Titled dialog.startFailed (also for errors of an update); the text is the error's, then
// dialog.log and the path of the desktop log.
void ShowError(const i18n::Catalog& cat, std::string_view log_path, const Error& err);

// Titled dialog.update; true only when either program exits 0, false when neither is found.
bool ShowConfirm(const i18n::Catalog& cat, std::string_view text);

// Titled dialog.update.
void ShowInfo(const i18n::Catalog& cat, std::string_view text);

}  // namespace tessarune::desktop::dialog

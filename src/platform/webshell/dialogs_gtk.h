// Native GTK dialogs for the page: file and folder pickers, confirm and message boxes.
//
// Each dialog is modal to the window, shown without blocking the main loop, and answers once
// through its callback with the JSON text of the page's answer: for `open`, null (cancelled), a
// path, or a list of paths when several may be chosen; for `confirm`, true or false; for
// `message`, null. Texts are shown as plain text, never as markup. The pickers never offer to
// create a folder.
//
// Main thread only. The dialog owns itself and is destroyed once it has answered.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace quistal::webshell {

struct FileFilterSpec {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogSpec {
    std::string title;
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilterSpec> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageSpec {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
};

using DialogAnswer = std::function<void(std::string answer_json)>;

// The picker as it will be shown (not yet shown), so that its settings can be checked.
[[nodiscard]] GtkWidget* make_open_dialog(GtkWindow* parent, const OpenDialogSpec& spec);

// A glob matching `extension` in any letter case: "jpg" -> "*.[jJ][pP][gG]".
[[nodiscard]] std::string any_case_glob(const std::string& extension);

// "info", "warning" or "error" (anything else reads as info).
[[nodiscard]] MessageKind message_kind_from(std::string_view text);

void show_open_dialog(GtkWindow* parent, const OpenDialogSpec& spec, DialogAnswer answer);
void show_confirm_dialog(GtkWindow* parent, const MessageSpec& spec, DialogAnswer answer);
void show_message_dialog(GtkWindow* parent, const MessageSpec& spec, DialogAnswer answer);

}  // namespace quistal::webshell

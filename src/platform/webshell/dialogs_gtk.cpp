/*
 * Builds GTK file choosers and message dialogs and reports the user's choice as a JSON text
 * through a callback. Each show function returns at once: it puts the callback in a heap-allocated
 * PendingAnswer, connects it to the dialog's "response" signal and shows the dialog. The matching
 * handler later takes ownership of that object, destroys the dialog and calls the callback, all on
 * the GTK main loop.
 */
#include "platform/webshell/dialogs_gtk.h"

#include <cctype>
#include <memory>
#include <utility>

#include "platform/json/json_writer.h"

namespace quistal::webshell {

namespace {

// What a response handler needs from the call that showed the dialog; `multiple` matters to the
// open dialog only.
struct PendingAnswer {
    DialogAnswer answer;
    bool multiple = false;
};

std::string path_json(const char* path) {
    std::string out;
    json::append_string(out, path);
    return out;
}

// Answers null when the choice was cancelled or the dialog closed, an array of paths when several
// were allowed, and otherwise a single string. With `multiple` set, even one file comes as an
// array: choosing /a gives ["/a"].
void on_open_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
    std::string answer = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        if (pending->multiple) {
            std::string list(1, '[');
            for (GSList* item = files; item != nullptr; item = item->next) {
                if (item != files) list += ',';
                list += path_json(static_cast<const char*>(item->data));
            }
            list += ']';
            answer = std::move(list);
        } else if (files != nullptr) {
            answer = path_json(static_cast<const char*>(files->data));
        }
        // The caller owns both the list and its strings; their text has been copied into `answer`
        // by now.
        g_slist_free_full(files, g_free);
    }
    // Destroyed only after the file names were read from it, and before the callback, which
    // therefore runs with the modal dialog gone.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    pending->answer(std::move(answer));
}

// Only the OK button counts as true; Cancel, Escape and closing the window all give false.
void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    pending->answer(response == GTK_RESPONSE_OK ? "true" : "false");
}

// The response code is ignored, since every way of closing a message means the same.
void on_message_response(GtkDialog* dialog, gint, gpointer data) {
    std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    pending->answer("null");
}

GtkWidget* make_message_dialog(GtkWindow* parent, const MessageSpec& spec, GtkButtonsType buttons) {
    const GtkMessageType type = spec.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : spec.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                    : GTK_MESSAGE_INFO;
    // "%s" keeps the message plain text: it is never read as a format or as markup.
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               buttons, "%s", spec.message.c_str());
    // The constructor takes no title, so it is set separately.
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    return dialog;
}

}  // namespace

// Spells out both cases of each letter, because GTK 3 filter patterns are case-sensitive: "jpg"
// becomes "*.[jJ][pP][gG]" and "mp4" becomes "*.[mM][pP]4". The extension comes without its dot.
std::string any_case_glob(const std::string& extension) {
    std::string glob = "*.";
    for (const char c : extension) {
        // The ctype functions need an unsigned char value; a negative char would be out of their
        // range.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(byte));
            glob += static_cast<char>(std::toupper(byte));
            glob += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            glob += '[';
            glob += c;
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

// An unknown or empty kind falls back to Info rather than failing.
MessageKind message_kind_from(std::string_view text) {
    if (text == "warning") return MessageKind::Warning;
    if (text == "error") return MessageKind::Error;
    return MessageKind::Info;
}

// Returns the dialog configured but not shown and with no response handler; the caller adds both.
GtkWidget* make_open_dialog(GtkWindow* parent, const OpenDialogSpec& spec) {
    const GtkFileChooserAction action =
        spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(spec.title.c_str(), parent, action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple ? TRUE : FALSE);
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    // Limits the choice to local files, so that each one has a file name for the response handler
    // to fetch.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const FileFilterSpec& filter_spec : spec.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filter_spec.name.c_str());
        for (const std::string& extension : filter_spec.extensions) {
            gtk_file_filter_add_pattern(filter, any_case_glob(extension).c_str());
        }
        // The chooser takes ownership of the new filter, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
    return dialog;
}

void show_open_dialog(GtkWindow* parent, const OpenDialogSpec& spec, DialogAnswer answer) {
    GtkWidget* dialog = make_open_dialog(parent, spec);
    // `multiple` is stored along with the callback because `spec` is only a reference and may be
    // gone when the response arrives.
    auto* pending = new PendingAnswer{std::move(answer), spec.multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), pending);
    gtk_widget_show(dialog);
}

// Calls `answer` with "true" or "false" once the user responds, after this function has returned.
void show_confirm_dialog(GtkWindow* parent, const MessageSpec& spec, DialogAnswer answer) {
    GtkWidget* dialog = make_message_dialog(parent, spec, GTK_BUTTONS_OK_CANCEL);
    g_signal_connect(dialog, "response", G_CALLBACK(on_confirm_response), new PendingAnswer{std::move(answer)});
    gtk_widget_show(dialog);
}

// Has a single button and calls `answer` with "null" on a response, which tells the caller only
// that the message was dismissed.
void show_message_dialog(GtkWindow* parent, const MessageSpec& spec, DialogAnswer answer) {
    GtkWidget* dialog = make_message_dialog(parent, spec, GTK_BUTTONS_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new PendingAnswer{std::move(answer)});
    gtk_widget_show(dialog);
}

}  // namespace quistal::webshell

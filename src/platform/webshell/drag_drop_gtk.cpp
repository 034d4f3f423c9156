/*
 * Turns the view's GTK drag signals into messages for the page. Received data fills the path list
 * and opens the drag with an enter, motion then reports over, and a drop or a settled leave ends
 * the drag and empties the list. A leave waits for an idle callback and a drop may wait for its
 * data, each behind its own pending flag that later signals can clear.
 */
#include "platform/webshell/drag_drop_gtk.h"

#include <utility>

#include "platform/json/json_writer.h"

namespace quistal::webshell {

DragDropRelay::DragDropRelay(GtkWidget* view, Send send) : view_(view), send_(std::move(send)) {
    handlers_ = {
        g_signal_connect(view_, "drag-motion", G_CALLBACK(&DragDropRelay::on_motion), this),
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(&DragDropRelay::on_data_received), this),
        g_signal_connect(view_, "drag-leave", G_CALLBACK(&DragDropRelay::on_leave), this),
        g_signal_connect(view_, "drag-drop", G_CALLBACK(&DragDropRelay::on_drop), this),
    };
}

// The idle callback and the signal handlers hold a raw pointer to this object, so both must be
// gone before it is.
DragDropRelay::~DragDropRelay() {
    if (leave_source_ != 0) g_source_remove(leave_source_);
    for (const gulong handler : handlers_) g_signal_handler_disconnect(view_, handler);
}

void DragDropRelay::send_event(std::string_view type, bool with_paths) {
    std::string payload;
    json::Writer writer(payload);
    writer.begin_object();
    writer.key("type");
    writer.string(type);
    if (with_paths) {
        writer.key("paths");
        writer.string_list(paths_);
    }
    writer.end_object();
    send_(payload);
}

// Sends while the paths are still held, then resets the state so that the next drag begins with
// its own enter.
void DragDropRelay::finish_drop() {
    send_event("drop", true);
    drop_pending_ = false;
    entered_ = false;
    paths_.clear();
}

// WebKit asks for the dragged data while the pointer moves or once the files are dropped; the
// file list is read from that answer.
void DragDropRelay::on_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint,
                                     guint, gpointer data) {
    auto* self = static_cast<DragDropRelay*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return;
    std::vector<std::string> paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        // Null for a URI that is not a local file, which is skipped; otherwise escapes are
        // decoded, so "a%20b.png" comes out as "a b.png".
        g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path != nullptr) paths.emplace_back(path);
    }
    g_strfreev(uris);
    if (paths.empty()) return;
    self->paths_ = std::move(paths);
    // Data can arrive more than once in a drag; later lists replace the paths without a second
    // enter.
    if (!self->entered_) {
        self->entered_ = true;
        self->send_event("enter", true);
    }
    // The drop came before its paths and can be sent now, after the enter.
    if (self->drop_pending_) self->finish_drop();
}

gboolean DragDropRelay::on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    auto* self = static_cast<DragDropRelay*>(data);
    // The pointer is over the view again: a leave not yet settled is cancelled, and a drop whose
    // data brought no local path is forgotten, so that it cannot fire with this drag's files.
    self->leave_pending_ = false;
    self->drop_pending_ = false;
    if (self->entered_) self->send_event("over", false);
    return FALSE;
}

// GTK reports a leave just before every drop: the leave is sent only when no drop follows.
void DragDropRelay::on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<DragDropRelay*>(data);
    self->leave_pending_ = true;
    if (self->leave_source_ == 0) self->leave_source_ = g_idle_add(&DragDropRelay::on_leave_settled, self);
}

gboolean DragDropRelay::on_leave_settled(gpointer data) {
    auto* self = static_cast<DragDropRelay*>(data);
    // The source ends with this call, so its id is cleared; the destructor must not remove it
    // again.
    self->leave_source_ = 0;
    if (self->leave_pending_) {
        self->leave_pending_ = false;
        if (self->entered_) self->send_event("leave", false);
        self->entered_ = false;
        self->paths_.clear();
    }
    return G_SOURCE_REMOVE;
}

gboolean DragDropRelay::on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    auto* self = static_cast<DragDropRelay*>(data);
    self->leave_pending_ = false;
    if (self->paths_.empty()) {
        self->drop_pending_ = true;
    } else {
        self->finish_drop();
    }
    return FALSE;
}

}  // namespace quistal::webshell

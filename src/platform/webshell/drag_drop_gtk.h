// Files dragged onto the web view from the desktop, reported to the page with their real local
// paths: {"type":"enter","paths":[...]}, {"type":"over"}, {"type":"drop","paths":[...]} and
// {"type":"leave"}, each as a JSON text handed to `send`.
//
// The relay watches the view's GTK drag signals without taking anything from WebKit, which
// handles the same signals after it (the page still gets its own DOM drag events). Only
// local files count: URIs that name no local file are left out, and a drag without any sends
// nothing.
//
// Main thread only; the relay must not outlive the view.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::webshell {

class DragDropRelay {
public:
    using Send = std::function<void(const std::string& payload_json)>;

    DragDropRelay(GtkWidget* view, Send send);
    ~DragDropRelay();
    DragDropRelay(const DragDropRelay&) = delete;
    DragDropRelay& operator=(const DragDropRelay&) = delete;

private:
    static void on_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                                 gpointer data);
    static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data);
    static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);
    static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data);
    static gboolean on_leave_settled(gpointer data);

    void send_event(std::string_view type, bool with_paths);
    void finish_drop();

    GtkWidget* view_;
    Send send_;
    std::vector<gulong> handlers_;
    guint leave_source_ = 0;
    std::vector<std::string> paths_;
    bool entered_ = false;
    bool leave_pending_ = false;
    bool drop_pending_ = false;
};

}  // namespace quistal::webshell

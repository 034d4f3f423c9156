// A file manager for tests: owns org.freedesktop.FileManager1 on the session bus (in tests, the
// private bus of `dbus-run-session`) and records every ShowItems call, without showing anything.
// Its bus connection is served by a GLib main loop on a thread of its own. Made with
// `kHoldReplies`, it records each call as it arrives but answers none until `release`, like a
// file manager that is slow to start.
//
// Threads: construct, query and destroy on the test thread; calls are recorded on the loop's.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quistal::test_support {

class FakeFileManager {
public:
    // One ShowItems call.
    struct Call {
        std::vector<std::string> uris;
        std::string startup_id;
    };

    enum Replies { kReplyAtOnce, kHoldReplies };

    explicit FakeFileManager(Replies replies = kReplyAtOnce) : hold_(replies == kHoldReplies) {
        loop_thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_; });
    }

    ~FakeFileManager() {
        release();
        g_main_loop_quit(loop_);
        loop_thread_.join();
    }

    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    // Whether the name was acquired; empty when it was, else the reason.
    [[nodiscard]] const std::string& failure() const { return failure_; }

    [[nodiscard]] std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Waits until `count` calls have arrived; false when 10 s pass first.
    [[nodiscard]] bool wait_for_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    }

    // Answers every call held so far (and, from now on, every call at once).
    void release() {
        std::vector<GDBusMethodInvocation*> held;
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
            held.swap(held_);
        }
        for (GDBusMethodInvocation* invocation : held) g_dbus_method_invocation_return_value(invocation, nullptr);
    }

private:
    static constexpr const char* kInterfaceXml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
        "<arg type='s' name='startupId' direction='in'/></method>"
        "</interface></node>";

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
        auto* self = static_cast<FakeFileManager*>(self_pointer);
        if (g_strcmp0(method, "ShowItems") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "unknown method");
            return;
        }
        GVariantIter* uris = nullptr;
        const gchar* startup_id = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup_id);
        Call call{.uris = {}, .startup_id = startup_id};
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
        g_variant_iter_free(uris);
        bool hold = false;
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::move(call));
            hold = self->hold_;
            if (hold) self->held_.push_back(invocation);
        }
        self->changed_.notify_all();
        if (!hold) g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* connection = nullptr;
        guint registration = 0;
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address != nullptr) {
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (connection != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
            static const GDBusInterfaceVTable vtable{&on_method, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                             node->interfaces[0], &vtable, this, nullptr, &error);
            g_dbus_node_info_unref(node);
            // Flag 4: do not queue; reply 1: now the primary owner.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4U), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (reply != nullptr) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
                if (answer != 1) failure_ = "the name is owned by someone else";
            }
        }
        if (error != nullptr) {
            failure_ = error->message;
            g_error_free(error);
        }
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        if (connection != nullptr) {
            if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread loop_thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::string failure_;
    std::vector<Call> calls_;
    bool hold_;
    std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace quistal::test_support

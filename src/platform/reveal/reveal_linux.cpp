// The reveal layer over GDBus (gio) and a directly spawned `xdg-open`.
#include "platform/reveal/reveal.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace quistal::reveal {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kOpener = "xdg-open";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string message_of(GError* raw) {
    GErrorPtr error(raw);
    if (!error) return "unknown error";
    g_dbus_error_strip_remote_error(error.get());
    return error->message;
}

// Cancels its cancellable once `timeout` has passed, unless it is destroyed first. GDBus has no
// time limit of its own for connecting and authenticating, so a bus socket whose peer never
// answers would otherwise block the caller for good.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        try {
            timer_ = std::thread([this, timeout] {
                std::unique_lock lock(mutex_);
                if (!released_.wait_for(lock, timeout, [&] { return done_; })) g_cancellable_cancel(cancellable_.get());
            });
        } catch (const std::system_error&) {
            // Without a timer the conversation is bounded by the call's own timeout only.
        }
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        released_.notify_all();
        if (timer_.joinable()) timer_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    [[nodiscard]] GCancellable* cancellable() const { return cancellable_.get(); }

private:
    GObjectPtr<GCancellable> cancellable_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    std::thread timer_;
};

// A private connection to the session bus rather than GIO's shared one, so that each reveal sees
// the bus the environment names now and no connection outlives the call.
std::expected<GObjectPtr<GDBusConnection>, std::string> connect_session_bus(GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (address == nullptr) return std::unexpected(message_of(error));
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    g_free(address);
    if (connection == nullptr) return std::unexpected(message_of(error));
    return GObjectPtr<GDBusConnection>(connection);
}

std::expected<void, std::string> ask_file_manager(const std::string& uri, std::chrono::milliseconds timeout) {
    const Deadline deadline(timeout);
    auto connection = connect_session_bus(deadline.cancellable());
    if (!connection) return std::unexpected(std::move(connection.error()));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection->get(), kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()),
        deadline.cancellable(), &error);
    if (reply == nullptr) return std::unexpected(message_of(error));
    g_variant_unref(reply);
    g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
    return {};
}

// Starts the opener on `uri` without a shell and leaves a thread to reap it.
std::expected<void, std::string> open_with_desktop_opener(const std::string& uri) {
    std::string program(kOpener);
    std::string argument(uri);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, kOpener, nullptr, nullptr, argv, environ);
    if (failed != 0) return std::unexpected(std::string("cannot start ") + kOpener + ": " + std::strerror(failed));
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread, wait here: the opener hands the folder on and ends at once.
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }
    return {};
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    gchar* uri = g_file_get_uri(file.get());
    std::string text(uri);
    g_free(uri);
    return text;
}

std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& path,
                                                      std::chrono::milliseconds timeout) {
    std::filesystem::path absolute = std::filesystem::absolute(path);
    // "dir/", "dir/." and "dir/.." name a folder whose container is not their textual parent.
    const std::filesystem::path name = absolute.filename();
    if (name.empty() || name == "." || name == "..") {
        std::error_code failed;
        std::filesystem::path resolved = std::filesystem::canonical(absolute, failed);
        if (!failed) absolute = std::move(resolved);
    }
    auto shown = ask_file_manager(file_uri(absolute), timeout);
    if (shown) return {};
    auto opened = open_with_desktop_opener(file_uri(absolute.parent_path()));
    if (opened) return {};
    return std::unexpected("cannot show " + absolute.string() + ": no file manager answered (" + shown.error() +
                           ") and no folder opener is available (" + opened.error() + ")");
}

}  // namespace quistal::reveal

// Presence on the session bus through GApplication: the running process registers the id with
// G_APPLICATION_HANDLES_COMMAND_LINE; a second start that finds the id taken sends its command
// line there and gets the exit status the running process's handler answers.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/webshell/gobject_ptr.h"
#include "platform/webshell/session_presence.h"

namespace quistal::webshell {

namespace {

// The command line a second start sends: the program name and the data folder it wants.
constexpr const char* kProgramName = "quistal";
constexpr int kPresented = 0;
constexpr int kOtherFolder = 1;
// A healthy bus answers within milliseconds; one that accepts the connection and never answers
// must not hold up start-up for good.
constexpr std::chrono::milliseconds kBusPatience{5000};

// The session bus, or null when it cannot be reached within `patience`. GDBus has no time limit
// of its own for connecting and authenticating, and registering would wait for it on the main
// thread before the window opens; a timer withdraws the question when the time is up. The
// connection is made on the calling thread, so it belongs to that thread's main loop as GIO's
// shared connection always does.
GObjectPtr<GDBusConnection> session_bus_within(std::chrono::milliseconds patience) {
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    std::mutex mutex;
    std::condition_variable_any answered;
    std::optional<std::jthread> timer;
    try {
        timer.emplace([&](std::stop_token stop) {
            std::unique_lock lock(mutex);
            answered.wait_for(lock, stop, patience, [] { return false; });
            if (!stop.stop_requested()) g_cancellable_cancel(cancellable.get());
        });
    } catch (const std::system_error&) {
        // Without a timer the bus is asked without a time limit, as GIO itself would.
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable.get(), nullptr);
    timer.reset();  // asks the timer to stop and joins it
    return GObjectPtr<GDBusConnection>(bus);
}

// An application object for `application_id` registered on the session bus; null when it could
// not be registered at all.
GObjectPtr<GApplication> registered_application(const std::string& application_id) {
    if (!g_application_id_is_valid(application_id.c_str())) return nullptr;
    // Held while registering, so that the registration finds this connection rather than making
    // one of its own without a time limit.
    const auto bus = session_bus_within(kBusPatience);
    if (bus == nullptr) return nullptr;
    GObjectPtr<GApplication> application(
        g_application_new(application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    GError* error = nullptr;
    if (!g_application_register(application.get(), nullptr, &error)) {
        g_clear_error(&error);
        return nullptr;
    }
    return application;
}

class GioSessionPresence final : public SessionPresence {
public:
    GioSessionPresence(GObjectPtr<GApplication> application, std::string folder_key, std::function<void()> present)
        : application_(std::move(application)), folder_key_(std::move(folder_key)), present_(std::move(present)) {
        handler_ = g_signal_connect(application_.get(), "command-line",
                                    G_CALLBACK(&GioSessionPresence::on_command_line), this);
    }

    ~GioSessionPresence() override { g_signal_handler_disconnect(application_.get(), handler_); }

    GioSessionPresence(const GioSessionPresence&) = delete;
    GioSessionPresence& operator=(const GioSessionPresence&) = delete;

private:
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* self = static_cast<GioSessionPresence*>(data);
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
        const bool same_folder = argc == 2 && self->folder_key_ == argv[1];
        g_strfreev(argv);
        if (!same_folder) return kOtherFolder;
        std::fputs("quistal: a second start on this data folder brought this window to the front\n", stderr);
        self->present_();
        return kPresented;
    }

    GObjectPtr<GApplication> application_;
    std::string folder_key_;
    std::function<void()> present_;
    gulong handler_ = 0;
};

}  // namespace

std::unique_ptr<SessionPresence> register_presence(const std::string& application_id, const std::string& folder_key,
                                                   std::function<void()> present) {
    auto application = registered_application(application_id);
    // Without a session bus GApplication registers as a lone instance nobody can reach.
    if (!application || g_application_get_is_remote(application.get()) ||
        g_application_get_dbus_connection(application.get()) == nullptr) {
        return nullptr;
    }
    return std::make_unique<GioSessionPresence>(std::move(application), folder_key, std::move(present));
}

bool ask_running_instance_to_present(const std::string& application_id, const std::string& folder_key) {
    auto application = registered_application(application_id);
    // Not remote: nobody holds the id, and this process gives it up again at once.
    if (!application || !g_application_get_is_remote(application.get())) return false;
    std::string program = kProgramName;
    std::string folder = folder_key;
    char* argv[] = {program.data(), folder.data(), nullptr};
    return g_application_run(application.get(), 2, argv) == kPresented;
}

}  // namespace quistal::webshell

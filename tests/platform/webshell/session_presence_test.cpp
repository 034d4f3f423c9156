// Presence on a private session bus: this process registers as the one serving a folder, and
// second starts (processes of their own) ask it to bring its window to the front. Only a start on
// the same folder is answered yes; one on another folder, or for an id nobody holds, is answered
// no, and the window is left alone.
#include "platform/webshell/session_presence.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../support/private_session_bus.h"
#include "../../support/running_child.h"

namespace quistal::webshell {
namespace {

constexpr const char* kApplicationId = "app.quistal.presencetest";

// Runs the asking process while this process's main loop serves the bus, as the application's
// loop does; answers its exit code.
int ask_from_another_process(const std::string& application_id, const std::string& folder) {
    quistal::testing::RunningChild asking({QUISTAL_PRESENCE_ASK, application_id, folder});
    if (!asking.started()) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<int> exit_code;
    while (!(exit_code = asking.poll_exit()) && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return exit_code.value_or(-1);
}

TEST(SessionPresence, OnlyAStartOnTheSameFolderBringsTheWindowToTheFront) {
    int presented = 0;
    auto presence = register_presence(kApplicationId, "/home/me/.local/share/app", [&] { ++presented; });
    ASSERT_NE(presence, nullptr) << "no session bus";

    struct Case {
        const char* what;
        std::string application_id;
        std::string folder;
        int exit_code;
        int presented;
    };
    const std::vector<Case> cases = {
        {"the same folder", kApplicationId, "/home/me/.local/share/app", 0, 1},
        {"another folder", kApplicationId, "/home/other/.local/share/app", 1, 1},
        {"a folder the running one lies in", kApplicationId, "/home/me/.local/share", 1, 1},
        {"an id nobody holds", "app.quistal.nobody", "/home/me/.local/share/app", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask_from_another_process(c.application_id, c.folder), c.exit_code) << c.what;
        EXPECT_EQ(presented, c.presented) << c.what;
    }

    // Once the registration is dropped, nobody answers for the folder any more.
    presence.reset();
    EXPECT_EQ(ask_from_another_process(kApplicationId, "/home/me/.local/share/app"), 1);
    EXPECT_EQ(presented, 1);
}

// A bus socket whose peer accepts the connection and never says a word (a hung bus daemon): a
// second start asks nobody and answers no within the bus's patience, rather than waiting for good.
TEST(SessionPresence, ABusThatNeverAnswersCountsAsNone) {
    char folder_template[] = "/tmp/quistal-silent-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::filesystem::path socket_path = std::filesystem::path(folder_template) / "bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // Connections wait in the backlog, accepted by the kernel and never answered.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    const std::string real_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);
    quistal::testing::RunningChild asking({QUISTAL_PRESENCE_ASK, kApplicationId, "/home/me/.local/share/app"});
    ::setenv("DBUS_SESSION_BUS_ADDRESS", real_bus.c_str(), 1);
    ASSERT_TRUE(asking.started());
    std::optional<int> exit_code;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(exit_code = asking.poll_exit()) && std::chrono::steady_clock::now() < deadline) g_usleep(10000);
    EXPECT_EQ(exit_code, std::optional<int>(1));

    ::close(listener);
    std::filesystem::remove_all(folder_template);
}

}  // namespace
}  // namespace quistal::webshell

int main(int argc, char** argv) {
    quistal::test_support::run_on_private_session_bus(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

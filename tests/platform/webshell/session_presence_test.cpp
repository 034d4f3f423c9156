// Presence on a private session bus: this process registers as the one serving a folder, and
// second starts (processes of their own) ask it to bring its window to the front. Only a start on
// the same folder is answered yes; one on another folder, or for an id nobody holds, is answered
// no, and the window is left alone.
#include "platform/webshell/session_presence.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace quistal::webshell

int main(int argc, char** argv) {
    quistal::test_support::run_on_private_session_bus(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The reveal commands through the command table, on a private session bus where a recording file
// manager owns the name. The commands answer at once; the bus conversation runs on a thread the
// fixture's application handle joins.
#include <gtest/gtest.h>

#include <string>

#include "../support/fake_file_manager.h"
#include "../support/private_session_bus.h"
#include "../support/reveal_environment.h"
#include "command_table_fixture.h"
#include "commands/reveal_commands.h"
#include "platform/reveal/reveal.h"

namespace quistal::commands::testing {
namespace {

using test_support::FakeFileManager;
using test_support::RevealEnvironment;

std::string json_text(const std::string& text) {
    std::string quoted;
    json::append_string(quoted, text);
    return quoted;
}

class RevealCommandsTest : public CommandTableTest {
protected:
    RevealEnvironment environment_;
};

TEST_F(RevealCommandsTest, AnExistingPathReachesTheFileManagerUnchangedAndIsAnswered) {
    FakeFileManager file_manager;
    ASSERT_EQ(file_manager.failure(), "");
    const std::string path = environment_.make_file("a \"quoted\" 'name' $(x).jpg").string();
    check_rows({{"app_reveal_path", "{\"path\":" + json_text(path) + "}", Ok{json_text(path)}}});
    ASSERT_TRUE(app_.wait_for_threads());
    const auto calls = file_manager.calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{reveal::file_uri(path)});
}

TEST_F(RevealCommandsTest, AMissingPathOrUnlistedAssetStartsNothing) {
    FakeFileManager file_manager;
    environment_.without_session_bus();
    add_library("library-1", "Photos", "/photos");
    add_asset("asset-gone", "gone.jpg", "jpg", "2024-01-01 00:00:00", "missing");
    add_location("asset-gone", "library-1", "/photos/gone.jpg");
    add_asset("asset-moved", "moved.jpg");
    add_location("asset-moved", "library-1", environment_.make_file("moved.jpg").string() + ".old");
    check_rows({
        {"app_reveal_path", R"({"path":"/no/such/file.jpg"})", Err{"file does not exist"}},
        {"app_reveal_path", R"({"path":""})", Err{"file does not exist"}},
        {"asset_reveal_in_folder", R"({"assetId":"asset-gone"})", Err{"asset path not found"}},
        {"asset_reveal_in_folder", R"({"assetId":"asset-moved"})", Err{"file does not exist"}},
    });
    // Called directly, past the table's argument check, a NUL byte still names no file.
    const std::string existing = environment_.make_file("real.jpg").string();
    EXPECT_EQ(app_reveal_path(app_, existing + std::string("\0/etc", 5)).error(), "file does not exist");
    EXPECT_TRUE(app_.thread_names().empty());
    EXPECT_TRUE(file_manager.calls().empty());
    EXPECT_FALSE(environment_.opener_ran());
}

TEST_F(RevealCommandsTest, AnAssetIsRevealedAtItsCurrentPath) {
    FakeFileManager file_manager;
    const std::string path = environment_.make_file("chair.jpg").string();
    add_library("library-1", "Photos", std::filesystem::path(path).parent_path().string());
    add_asset("asset-1", "chair.jpg");
    add_location("asset-1", "library-1", path);
    check_rows({{"asset_reveal_in_folder", R"({"assetId":"asset-1"})", Ok{json_text(path)}}});
    ASSERT_TRUE(app_.wait_for_threads());
    ASSERT_EQ(file_manager.calls().size(), 1U);
    EXPECT_EQ(file_manager.calls()[0].uris, std::vector<std::string>{reveal::file_uri(path)});
}

// A file manager that takes its time must not hold up the answer: the command answers while the
// call waits in the file manager, and the late reply still counts (no fallback, nothing logged).
// Without an opener, waiting for the reply on the command's thread would end in the bus timeout
// and the error "no folder opener is available".
TEST_F(RevealCommandsTest, AnswersBeforeASlowFileManagerRepliesAndTakesItsLateReply) {
    FakeFileManager file_manager(FakeFileManager::kHoldReplies);
    ASSERT_EQ(file_manager.failure(), "");
    environment_.without_opener();
    const std::string path = environment_.make_file("slow.jpg").string();
    add_library("library-1", "Photos", std::filesystem::path(path).parent_path().string());
    add_asset("asset-1", "slow.jpg");
    add_location("asset-1", "library-1", path);

    ::testing::internal::CaptureStderr();
    check_rows({
        {"app_reveal_path", "{\"path\":" + json_text(path) + "}", Ok{json_text(path)}},
        {"asset_reveal_in_folder", R"({"assetId":"asset-1"})", Ok{json_text(path)}},
    });
    // Both calls reach the file manager after the commands answered, and wait there.
    ASSERT_TRUE(file_manager.wait_for_calls(2));
    file_manager.release();
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(app_.thread_names(), (std::vector<std::string>{"reveal", "reveal"}));
}

// When nothing can show the item, the answer has already gone: the reason goes to standard error.
TEST_F(RevealCommandsTest, AFailureAfterTheAnswerIsLogged) {
    environment_.without_session_bus();
    environment_.without_opener();
    const std::string path = environment_.make_file("nowhere.jpg").string();

    ::testing::internal::CaptureStderr();
    check_rows({{"app_reveal_path", "{\"path\":" + json_text(path) + "}", Ok{json_text(path)}}});
    ASSERT_TRUE(app_.wait_for_threads());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.starts_with("quistal: cannot show " + path + ": no file manager answered (")) << logged;
    EXPECT_NE(logged.find("no folder opener is available"), std::string::npos) << logged;
}

// A system out of threads fails the reveal with the reason instead of ending the application;
// nothing reaches the file manager or the opener.
TEST_F(RevealCommandsTest, ARevealWhoseThreadCannotStartAnswersTheReason) {
    FakeFileManager file_manager;
    const std::string path = environment_.make_file("busy.jpg").string();
    add_library("library-1", "Photos", std::filesystem::path(path).parent_path().string());
    add_asset("asset-1", "busy.jpg");
    add_location("asset-1", "library-1", path);
    app_.refuse_thread_starts("failed to spawn thread: Resource temporarily unavailable");

    const std::string refused = "cannot show " + path + ": failed to spawn thread: Resource temporarily unavailable";
    check_rows({
        {"app_reveal_path", "{\"path\":" + json_text(path) + "}", Err{refused}},
        {"asset_reveal_in_folder", R"({"assetId":"asset-1"})", Err{refused}},
        // A missing file is still told as such.
        {"app_reveal_path", R"({"path":"/no/such/file.jpg"})", Err{"file does not exist"}},
    });
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(app_.thread_names().empty());
    EXPECT_TRUE(file_manager.calls().empty());
    EXPECT_FALSE(environment_.opener_ran());
}

}  // namespace
}  // namespace quistal::commands::testing

int main(int argc, char** argv) {
    quistal::test_support::run_on_private_session_bus(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

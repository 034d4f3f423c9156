// The reveal layer on a private session bus (this test runs under `dbus-run-session`): the file
// manager is asked over the bus; without one, the containing folder goes to the desktop's
// opener (a recording stand-in for `xdg-open`); without either, a clear error and no hang.
#include "platform/reveal/reveal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../../support/fake_file_manager.h"
#include "../../support/private_session_bus.h"
#include "../../support/reveal_environment.h"

namespace quistal::reveal {
namespace {

using test_support::FakeFileManager;
using test_support::RevealEnvironment;

TEST(FileUri, IsAbsoluteAndPercentEncoded) {
    // A bare "#" would start a fragment and a bare "%" an escape, so both have to be encoded: "#"
    // becomes %23, "%" becomes %25 and the space %20, while the slashes stay as they are.
    EXPECT_EQ(file_uri("/photos/a b#c%.jpg"), "file:///photos/a%20b%23c%25.jpg");
    // A file URI knows no working directory, so a relative name has to be resolved against the
    // current folder first.
    const std::string relative = file_uri("x.jpg");
    EXPECT_EQ(relative, file_uri(std::filesystem::current_path() / "x.jpg"));
}

TEST(Reveal, AsksTheFileManagerToShowTheItemItself) {
    RevealEnvironment environment;
    FakeFileManager file_manager;
    // Checked before the call, so that a fake that could not set itself up is reported here and
    // not as a missing call.
    ASSERT_EQ(file_manager.failure(), "");
    const auto item = environment.make_file("sofa 'red' \"1\".jpg");

    ASSERT_TRUE(show_in_file_manager(item).has_value());
    const auto calls = file_manager.calls();
    ASSERT_EQ(calls.size(), 1U);
    ASSERT_EQ(calls[0].uris.size(), 1U);
    // The URI is decoded and the paths are compared, because a single quote may stand bare or as
    // %27 in equally valid URIs. GLib returns a newly allocated string, or null on failure, hence
    // the null check before the std::string is built and the g_free after it.
    gchar* back = g_filename_from_uri(calls[0].uris[0].c_str(), nullptr, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), item.string());
    g_free(back);
    EXPECT_EQ(calls[0].startup_id, "");
    EXPECT_FALSE(environment.opener_ran());
}

TEST(Reveal, WithoutAFileManagerOpensTheContainingFolderAndReapsTheOpener) {
    RevealEnvironment environment;
    environment.without_session_bus();
    // The leading "-rf" would read as options if the bare name reached the opener's command line.
    const auto item = environment.make_file("-rf lamp.jpg");

    ASSERT_TRUE(show_in_file_manager(item).has_value());
    const auto arguments = environment.wait_for_opener();
    ASSERT_TRUE(arguments.has_value());
    // One argument: the folder's URI, which no program can read as an option.
    EXPECT_EQ(*arguments, "1\n" + file_uri(item.parent_path()) + "\n");
    // A child that has exited stays a zombie until its parent waits for it, so this fails if the
    // opener is started and then forgotten.
    EXPECT_TRUE(environment.wait_until_no_zombie_children());
}

TEST(Reveal, ABusWhereNobodyProvidesAFileManagerAlsoFallsBackToTheOpener) {
    RevealEnvironment environment;
    // Unlike the test above, the session bus stays reachable here; there is just no
    // FakeFileManager on it.
    const auto item = environment.make_file("rug.jpg");
    ASSERT_TRUE(show_in_file_manager(item).has_value());
    // An empty optional compares unequal to a string, so an opener that did not run fails here
    // too.
    EXPECT_EQ(environment.wait_for_opener(), "1\n" + file_uri(item.parent_path()) + "\n");
}

TEST(Reveal, ABusThatNeverAnswersIsGivenUpAfterTheTimeout) {
    RevealEnvironment environment;
    // A socket that takes connections into its backlog and never says a word.
    const auto socket_path = environment.make_file("silent-bus");
    // bind() refuses a path that already exists, so the file goes and just its name is used.
    std::filesystem::remove(socket_path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The kernel completes connections from the backlog without an accept(), so a client connects
    // and then waits for an answer that does not come.
    ASSERT_EQ(::listen(listener, 4), 0);
    environment.use_session_bus("unix:path=" + socket_path.string());
    const auto item = environment.make_file("stool.jpg");

    const auto started = std::chrono::steady_clock::now();
    // The short timeout keeps the test quick; the limit of 3 seconds is ten times as long, to
    // leave room on a busy machine.
    ASSERT_TRUE(show_in_file_manager(item, std::chrono::milliseconds(300)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(environment.wait_for_opener(), "1\n" + file_uri(item.parent_path()) + "\n");
    ::close(listener);
}

TEST(Reveal, WithNeitherAFileManagerNorAnOpenerFailsClearlyAndAtOnce) {
    RevealEnvironment environment;
    environment.without_session_bus();
    environment.without_opener();
    const auto item = environment.make_file("chair.jpg");

    const auto started = std::chrono::steady_clock::now();
    const auto shown = show_in_file_manager(item);
    // Staying below kFileManagerTimeout shows that the failure did not come from waiting for an
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kFileManagerTimeout);
    ASSERT_FALSE(shown.has_value());
    // The reason inside the first parentheses comes from the bus and is left open; the text before
    // and after it is fixed.
    EXPECT_TRUE(shown.error().starts_with("cannot show " + item.string() + ": no file manager answered (")) << shown.error();
    EXPECT_NE(shown.error().find(") and no folder opener is available (cannot start xdg-open: No such file or directory)"),
              std::string::npos)
        << shown.error();
}

}  // namespace
}  // namespace quistal::reveal

int main(int argc, char** argv) {
    // Called before InitGoogleTest, which removes the flags it recognises from argv, so the full
    // command line is still there.
    quistal::test_support::run_on_private_session_bus(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

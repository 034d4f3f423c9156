// The shell in a real window (under Xvfb): a test page drives the bridge as the application's
// page does and reports what it saw through one last command.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../../support/held_file_open.h"
#include "../../support/temp_dir.h"
#include "platform/json/json_reader.h"
#include "platform/webshell/dialogs_gtk.h"
#include "platform/webshell/webshell.h"
#include "shell_run.h"
#include "test_image_writers.h"

namespace quistal::webshell {
namespace {

using testing::json_text;
using testing::member;
using testing::report_of;
using testing::ShellRun;

// The page's files: one in the asset scope, one outside it, and a wallpaper-sized PNG.
struct ScopeFiles {
    std::string in_scope;
    std::string out_of_scope;
    std::string wallpaper;
};

ScopeFiles write_scope_files(const test_support::TempDir& temp) {
    temp.write("home/photo.jpg", "abcdefgh");
    temp.write("outside.jpg", "secret");
    const auto wallpaper = temp.path() / "home/wallpaper.png";
    image::testing::write_file(wallpaper,
                               image::testing::png_rgb_bytes(image::testing::pattern_image(3840, 2160)));
    return {json_text((temp.path() / "home/photo.jpg").string()), json_text((temp.path() / "outside.jpg").string()),
            json_text(wallpaper.string())};
}

// The page's checks, in order; each result lands in `r` and goes back with "report".
std::string test_script(const ScopeFiles& files) {
    const std::string& in_scope = files.in_scope;
    const std::string& out_of_scope = files.out_of_scope;
    return R"JS(
const r = {};
const until = async (check) => {
  for (let i = 0; i < 400 && !check(); i++) await new Promise((go) => setTimeout(go, 25));
};
(async () => {
  try {
    r.bridge = typeof window.quistal;
    r.echo = await quistal.invoke('echo', { text: 'h\u00e9llo "x"', list: [1, 2.5, null] });
    r.noArgs = await quistal.invoke('echo');
    try { await quistal.invoke('fail', {}); } catch (e) { r.failure = e; }

    const seen = [];
    const unlisten = await quistal.listen('test://events', (e) => seen.push(e));
    let fences = 0;
    await quistal.listen('test://fence', () => fences++);
    await quistal.invoke('emit_from_threads', { channel: 'test://events', threads: 4, each: 25 });
    await until(() => seen.length >= 100);
    r.eventCount = seen.length;
    r.eventShape = seen[0];
    r.eventsPerThread = [0, 1, 2, 3].map((t) => seen.filter((e) => e.payload.thread === t).length);
    unlisten();
    await quistal.invoke('emit_from_threads', { channel: 'test://events', threads: 1, each: 1 });
    await quistal.invoke('emit_from_threads', { channel: 'test://fence', threads: 1, each: 1 });
    await until(() => fences === 1);
    r.afterUnlisten = seen.length;

    const inScope = await fetch(quistal.fileSrc()JS" + in_scope + R"JS());
    r.assetIn = [inScope.status, await inScope.text()];
    const range = await fetch(quistal.fileSrc()JS" + in_scope + R"JS(), { headers: { Range: 'bytes=2-4' } });
    r.assetRange = [range.status, await range.text(), range.headers.get('Content-Range')];
    r.assetOut = (await fetch(quistal.fileSrc()JS" + out_of_scope + R"JS())).status;

    // A card's rendering: a small JPEG the page's images decode, and the refusals of bad sizes.
    const wallpaper = quistal.fileSrc()JS" + files.wallpaper + R"JS();
    const card = await fetch(wallpaper + '?size=320');
    r.rendering = [card.status, card.headers.get('Content-Type'), (await card.arrayBuffer()).byteLength];
    const picture = new Image();
    picture.src = wallpaper + '?size=320';
    await picture.decode();
    r.renderedSize = [picture.naturalWidth, picture.naturalHeight];
    const badSize = await fetch(wallpaper + '?size=12px');
    r.badSize = [badSize.status, await badSize.text()];
    r.tooLarge = (await fetch(wallpaper + '?size=4096')).status;
    r.renderingOut = (await fetch(quistal.fileSrc()JS" + out_of_scope + R"JS() + '?size=320')).status;
    r.notAnImage = (await fetch(quistal.fileSrc()JS" + in_scope + R"JS() + '?size=320')).status;

    const reload = await fetch('/app/library');
    r.reload = [reload.status, reload.headers.get('Content-Type'), (await reload.text()).includes('test-page')];
    r.script = (await fetch('/test.js')).headers.get('Content-Type');
    await quistal.clipboard.writeText('copied \u00e9 path');
  } catch (e) {
    r.unexpected = String(e);
  }
  await quistal.invoke('report', r);
})();
)JS";
}

TEST(WebShellBridge, PageCallsCommandsHearsEventsAndLoadsFilesThroughTheSchemes) {
    test_support::TempDir temp;
    const ScopeFiles files = write_scope_files(temp);
    ShellRun run(temp, test_script(files));
    auto document = report_of(run);
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    const json::Value report = document->root();
    EXPECT_EQ(member(report, "unexpected"), "(absent)");

    EXPECT_EQ(member(report, "bridge"), "object");
    const json::Value echo = *report.find("echo");
    EXPECT_EQ(echo.find("text")->as_string(), "h\u00e9llo \"x\"");
    EXPECT_EQ(echo.find("list")->elements().size(), 3U);
    EXPECT_EQ(report.find("noArgs")->size(), 0U);
    // A failed command rejects with its error text itself.
    EXPECT_EQ(member(report, "failure"), "it failed \"badly\"");

    // Every event of every thread arrived, each as {event, payload}; none after unlisten.
    EXPECT_EQ(report.find("eventCount")->as_int(), 100);
    EXPECT_EQ(report.find("eventShape")->find("event")->as_string(), "test://events");
    for (const json::Value& count : report.find("eventsPerThread")->elements()) EXPECT_EQ(count.as_int(), 25);
    EXPECT_EQ(report.find("afterUnlisten")->as_int(), 100);

    const auto asset_in = report.find("assetIn")->elements();
    EXPECT_EQ(asset_in[0].as_int(), 200);
    EXPECT_EQ(asset_in[1].as_string(), "abcdefgh");
    const auto range = report.find("assetRange")->elements();
    EXPECT_EQ(range[0].as_int(), 206);
    EXPECT_EQ(range[1].as_string(), "cde");
    EXPECT_EQ(range[2].as_string(), "bytes 2-4/8");
    EXPECT_EQ(report.find("assetOut")->as_int(), 403);

    const auto rendering = report.find("rendering")->elements();
    EXPECT_EQ(rendering[0].as_int(), 200);
    EXPECT_EQ(rendering[1].as_string(), "image/jpeg");
    EXPECT_GT(rendering[2].as_int(), 0);
    EXPECT_LT(rendering[2].as_int(), 200 * 1024);
    const auto rendered_size = report.find("renderedSize")->elements();
    EXPECT_EQ(rendered_size[0].as_int(), 320);
    EXPECT_EQ(rendered_size[1].as_int(), 180);
    const auto bad_size = report.find("badSize")->elements();
    EXPECT_EQ(bad_size[0].as_int(), 400);
    EXPECT_EQ(bad_size[1].as_string(), "size must be one whole number of pixels");
    EXPECT_EQ(report.find("tooLarge")->as_int(), 400);
    EXPECT_EQ(report.find("renderingOut")->as_int(), 403);
    EXPECT_EQ(report.find("notAnImage")->as_int(), 415);

    const auto reload = report.find("reload")->elements();
    EXPECT_EQ(reload[0].as_int(), 200);
    EXPECT_EQ(reload[1].as_string(), "text/html; charset=utf-8");
    EXPECT_TRUE(reload[2].as_bool());
    EXPECT_EQ(member(report, "script"), "text/javascript; charset=utf-8");
    EXPECT_EQ(run.clipboard_, "copied \u00e9 path");
}

// A disk that keeps an image's open waiting must not hold up the window: while the asset
// scheme's open of the file is held, the page's commands are still answered on the main loop;
// once let go, the image arrives whole.
TEST(WebShellBridge, AnAssetFileThatIsSlowToOpenDoesNotHoldUpTheMainLoop) {
    test_support::TempDir temp;
    const auto held_file = temp.write("home/held.jpg", "held bytes");
    test_support::HeldFileOpen hold(held_file, std::chrono::seconds(10));
    if (!hold.failure().empty()) GTEST_SKIP() << hold.failure();
    const std::string script = R"JS(
const r = {};
(async () => {
  try {
    const asset = fetch(quistal.fileSrc()JS" + json_text(held_file.string()) + R"JS()).then(async (x) => [x.status, await x.text()]);
    let state = 'waiting';
    for (let i = 0; i < 2000 && state === 'waiting'; i++) {
      state = await quistal.invoke('held_state');
      if (state === 'waiting') await new Promise((go) => setTimeout(go, 10));
    }
    r.state = state;
    r.asset = await asset;
  } catch (e) {
    r.unexpected = String(e);
  }
  await quistal.invoke('report', r);
})();
)JS";
    ShellRun run(temp, script, [&hold](std::string_view command, std::string_view) -> std::optional<CommandAnswer> {
        if (command != "held_state") return std::nullopt;
        if (hold.holding()) {
            hold.release();
            return std::string(R"("held")");
        }
        return std::string(hold.done() ? R"("released")" : R"("waiting")");
    });
    auto document = report_of(run);
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    const json::Value report = document->root();
    EXPECT_EQ(member(report, "unexpected"), "(absent)");
    // "released" means the first answer came only after the open had gone on.
    EXPECT_EQ(member(report, "state"), "held");
    const auto asset = report.find("asset")->elements();
    EXPECT_EQ(asset[0].as_int(), 200);
    EXPECT_EQ(asset[1].as_string(), "held bytes");
}

TEST(WebShellBridge, FailingSetupHookEndsTheRunWithItsMessageAndAnswersNoCall) {
    test_support::TempDir temp;
    const ScopeFiles files = write_scope_files(temp);
    ShellRun run(temp, test_script(files));
    run.shell().set_setup_hook([]() -> std::expected<void, std::string> {
        return std::unexpected(std::string("failed to initialize database: disk full"));
    });
    bool called = false;
    run.shell().set_invoke_handler([&called](std::string_view, std::string_view, const CallReply& reply) {
        called = true;
        reply.answer(std::string("null"));
    });
    auto served = run.shell().run();
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().starts_with("Failed to setup app: ")) << served.error();
    EXPECT_NE(served.error().find("failed to initialize database: disk full"), std::string::npos);
    EXPECT_TRUE(run.shell().finish_commands(std::chrono::seconds(5)));
    EXPECT_FALSE(called);
}

TEST(NativeDialogs, PickersMatchTheirRequestAndNeverCreateFolders) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const OpenDialogSpec folders{"Choose folders", true, true, {}};
    GtkWidget* dialog = make_open_dialog(nullptr, folders);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose folders");
    gtk_widget_destroy(dialog);

    const OpenDialogSpec image{"Pick an image", false, false, {{"Images", {"png", "jpg"}}}};
    dialog = make_open_dialog(nullptr, image);
    chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    ASSERT_EQ(g_slist_length(filters), 1U);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Images");
    g_slist_free(filters);
    gtk_widget_destroy(dialog);
}

TEST(NativeDialogs, ExtensionFiltersMatchAnyLetterCase) {
    EXPECT_EQ(any_case_glob("jpg"), "*.[jJ][pP][gG]");
    EXPECT_EQ(any_case_glob("tif2"), "*.[tT][iI][fF]2");
    EXPECT_EQ(any_case_glob("a*"), "*.[aA][*]");
    EXPECT_EQ(message_kind_from("warning"), MessageKind::Warning);
    EXPECT_EQ(message_kind_from("error"), MessageKind::Error);
    EXPECT_EQ(message_kind_from("anything"), MessageKind::Info);
}

}  // namespace
}  // namespace quistal::webshell

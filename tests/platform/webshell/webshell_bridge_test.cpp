// The shell in a real window (under Xvfb): a test page drives the bridge as the application's
// page does and reports what it saw through one last command.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/child_process.h"
#include "../../support/held_file_open.h"
#include "../../support/temp_dir.h"
#include "platform/json/json_reader.h"
#include "platform/webshell/dialogs_gtk.h"
#include "platform/webshell/rendering_queue.h"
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
    // The paths are kept as JSON text, quotes and escapes included, so test_script can put them
    // straight into the page's code as JavaScript string literals.
    std::string in_scope;
    std::string out_of_scope;
    std::string wallpaper;
};

ScopeFiles write_scope_files(const test_support::TempDir& temp) {
    // Eight bytes, so the page's range bytes=2-4, which counts both ends, must come back as the
    // three letters "cde" with the total 8 in Content-Range.
    temp.write("home/photo.jpg", "abcdefgh");
    // Beside home and not under it: a fetch of this file is expected to be refused, with a size in
    // its URL or without.
    temp.write("outside.jpg", "secret");
    const auto wallpaper = temp.path() / "home/wallpaper.png";
    // 3840 x 2160 divides evenly for the card size asked later: 3840 / 320 = 12 and 2160 / 12 =
    // 180, so the rendering has one exact expected size.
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
    const notAnImage = await fetch(quistal.fileSrc()JS" + in_scope + R"JS() + '?size=320');
    r.notAnImage = [notAnImage.status, await notAnImage.text()];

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
    // Asserted, not expected: without a document there is nothing for the lookups below to read.
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    const json::Value report = document->root();
    // The script sets this key only in its catch, so its absence means that no step threw. When
    // one did, the failure prints the page's own error text.
    EXPECT_EQ(member(report, "unexpected"), "(absent)");

    EXPECT_EQ(member(report, "bridge"), "object");
    const json::Value echo = *report.find("echo");
    EXPECT_EQ(echo.find("text")->as_string(), "h\u00e9llo \"x\"");
    EXPECT_EQ(echo.find("list")->elements().size(), 3U);
    // The echo command gives its arguments back, so this shows that a call made without arguments
    // still hands the command an empty value.
    EXPECT_EQ(report.find("noArgs")->size(), 0U);
    // A failed command rejects with its error text itself.
    EXPECT_EQ(member(report, "failure"), "it failed \"badly\"");

    // Every event of every thread arrived, each as {event, payload}; none after unlisten.
    EXPECT_EQ(report.find("eventCount")->as_int(), 100);
    EXPECT_EQ(report.find("eventShape")->find("event")->as_string(), "test://events");
    // The total of 100 is 4 threads times 25 events. Counting per thread as well catches an event
    // of one thread lost while another's came twice, which the total alone would hide.
    for (const json::Value& count : report.find("eventsPerThread")->elements()) EXPECT_EQ(count.as_int(), 25);
    // The page emits one more event after unlisten and then one on a fence channel, and reads the
    // count only once the fence has arrived. Without the fence, a count of 100 could just mean
    // that the extra event was still on its way.
    EXPECT_EQ(report.find("afterUnlisten")->as_int(), 100);

    const auto asset_in = report.find("assetIn")->elements();
    EXPECT_EQ(asset_in[0].as_int(), 200);
    EXPECT_EQ(asset_in[1].as_string(), "abcdefgh");
    const auto range = report.find("assetRange")->elements();
    EXPECT_EQ(range[0].as_int(), 206);
    EXPECT_EQ(range[1].as_string(), "cde");
    EXPECT_EQ(range[2].as_string(), "bytes 2-4/8");
    EXPECT_EQ(report.find("assetOut")->as_int(), 403);

    // The page packs each answer into an array: here status, content type and body length, in that
    // order.
    const auto rendering = report.find("rendering")->elements();
    EXPECT_EQ(rendering[0].as_int(), 200);
    EXPECT_EQ(rendering[1].as_string(), "image/jpeg");
    EXPECT_GT(rendering[2].as_int(), 0);
    EXPECT_LT(rendering[2].as_int(), 200 * 1024);
    const auto rendered_size = report.find("renderedSize")->elements();
    // The size bounds the picture and keeps its shape: 3840 x 2160 becomes 320 x 180. The page
    // reads these from a decoded image element, so the JPEG is known to decode too.
    EXPECT_EQ(rendered_size[0].as_int(), 320);
    EXPECT_EQ(rendered_size[1].as_int(), 180);
    const auto bad_size = report.find("badSize")->elements();
    // The size asked was "12px". A parser that stopped at the first character that is no digit
    // would take it as 12, so the whole value has to be checked.
    EXPECT_EQ(bad_size[0].as_int(), 400);
    EXPECT_EQ(bad_size[1].as_string(), "size must be one whole number of pixels");
    EXPECT_EQ(report.find("tooLarge")->as_int(), 400);
    // Asking for a size must not get round the scope: the file that is refused in full is refused
    // as a rendering as well.
    EXPECT_EQ(report.find("renderingOut")->as_int(), 403);
    // Not an image the core decodes: the original, which the web view may still show.
    const auto not_an_image = report.find("notAnImage")->elements();
    EXPECT_EQ(not_an_image[0].as_int(), 200);
    EXPECT_EQ(not_an_image[1].as_string(), "abcdefgh");

    // The path names a place inside the application, as when the user reloads there, and is
    // answered with the page's HTML, recognised by the text test-page in it.
    const auto reload = report.find("reload")->elements();
    EXPECT_EQ(reload[0].as_int(), 200);
    EXPECT_EQ(reload[1].as_string(), "text/html; charset=utf-8");
    EXPECT_TRUE(reload[2].as_bool());
    EXPECT_EQ(member(report, "script"), "text/javascript; charset=utf-8");
    // The page awaits the clipboard write before it reports, so the text is already there when the
    // report has been read.
    EXPECT_EQ(run.clipboard_, "copied \u00e9 path");
}

// Red on the left half, blue on the right, with noise in every pixel, as a photo has: a file of
// it cut in half still holds the picture's upper rows.
image::RgbImage noisy_halves(std::uint32_t width, std::uint32_t height) {
    image::RgbImage picture = image::testing::flat_image(width, height, 0, 0, 0);
    // A fixed start makes the same noise, and so the same picture, on every run.
    std::uint32_t state = 7;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Rows follow one another with three bytes a pixel: at width 640, the pixel x = 2, y =
            // 1 starts at (640 + 2) * 3 = 1926. The widening to size_t comes before the product,
            // so that it is not worked out in 32 bits.
            std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 3];
            // Unsigned arithmetic wraps at 32 bits, which is defined and wanted here; the shift
            // below then keeps the top five bits.
            state = state * 1664525u + 1013904223u;
            const auto noise = static_cast<std::uint8_t>(state >> 27);  // 0 to 31
            // The largest sum is 200 + 31 = 231, so the cast back to a byte loses nothing. The
            // strong colour stays at 200 or more and the weak one at 51 or less, which leaves the
            // test below wide margins.
            pixel[0] = static_cast<std::uint8_t>((x < width / 2 ? 200 : 20) + noise);
            pixel[1] = static_cast<std::uint8_t>(30 + noise);
            pixel[2] = static_cast<std::uint8_t>((x < width / 2 ? 20 : 200) + noise);
        }
    }
    return picture;
}

// Where the core cannot make a card's rendering, the card shows what the web view makes of the
// original, as before renderings existed; an image over the decode budget stays a placeholder.
TEST(WebShellBridge, CardsOfImagesTheCoreCannotRenderShowTheOriginalUnlessOverBudget) {
    test_support::TempDir temp;
    const auto home = temp.path() / "home";
    // The source picture goes to the top of the temporary directory, so home has to be made here
    // before avifenc and write_file put their files in it.
    std::filesystem::create_directories(home);
    // The empty write is there for the path it returns; the PNG bytes replace the content on the
    // next line.
    const auto source = temp.write("source.png", "");
    image::testing::write_file(source, image::testing::png_rgb_bytes(noisy_halves(640, 360)));
    // An AVIF, which the web view decodes and the core does not.
    const auto avif = home / "photo.avif";
    const quistal::testing::ChildRun encoded = quistal::testing::run_child({"/usr/bin/avifenc", source.string(), avif.string()});
    ASSERT_EQ(encoded.exit_code, 0) << "avifenc (Debian's libavif-bin) made no AVIF: " << encoded.err;
    // A JPEG cut in half: the core refuses it, the web view shows the part that decodes.
    std::vector<std::uint8_t> cut = image::testing::jpeg_rgb_bytes(noisy_halves(640, 360), 90);
    // The first half of the bytes keeps the JPEG's header and its upper rows. The page samples
    // colours at y = 16 of 360, well inside what is left.
    cut.resize(cut.size() / 2);
    image::testing::write_file(home / "cut.jpg", cut);
    // Declares 60000 x 60000 pixels: over the budget for the core and the web view alike.
    image::testing::write_file(home / "huge.png", image::testing::png_declaring(60000, 60000));
    // Each file is asked for twice: fetch shows the status and the type, and an image element
    // shows what a card would display. The crossOrigin setting is needed because a canvas that has
    // drawn a picture of another origin without it refuses getImageData. The colours are read 16
    // pixels in from the top and from each side.
    const std::string script = R"JS(
const r = {};
// What a card's <img> makes of a URL: the decoded picture's size and the colours it shows near
// its top left and top right corners, or 'error'.
const card = (url) => new Promise((done) => {
  const picture = new Image();
  picture.crossOrigin = 'anonymous';
  picture.onload = () => {
    const canvas = document.createElement('canvas');
    canvas.width = picture.naturalWidth;
    canvas.height = picture.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(picture, 0, 0);
    const at = (x, y) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)];
    done([picture.naturalWidth, picture.naturalHeight, at(16, 16), at(canvas.width - 16, 16)]);
  };
  picture.onerror = () => done('error');
  picture.src = url;
});
(async () => {
  try {
    for (const [key, name] of [['avif', 'photo.avif'], ['cut', 'cut.jpg'], ['huge', 'huge.png']]) {
      const url = quistal.fileSrc()JS" + json_text(home.string()) + R"JS( + '/' + name) + '?size=320';
      const answer = await fetch(url);
      r[key] = { status: answer.status, type: answer.headers.get('Content-Type'), card: await card(url) };
    }
  } catch (e) {
    r.unexpected = String(e);
  }
  await quistal.invoke('report', r);
})();
)JS";
    ShellRun run(temp, script);
    auto document = report_of(run);
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    const json::Value report = document->root();
    EXPECT_EQ(member(report, "unexpected"), "(absent)");
    // The expected type is the original file's. For the cut JPEG it is the same type a rendering
    // has, so there only the picture's size below tells the two apart.
    for (const auto& [key, type] : {std::pair{"avif", "image/avif"}, std::pair{"cut", "image/jpeg"}}) {
        SCOPED_TRACE(key);
        const json::Value answer = *report.find(key);
        EXPECT_EQ(answer.find("status")->as_int(), 200);
        EXPECT_EQ(answer.find("type")->as_string(), type);
        // The original's own size: the web view decoded the file itself.
        const auto decoded = answer.find("card")->elements();
        // A decoded card is an array of four: width, height, left colour and right colour. A card
        // that failed is the string 'error', so the count is asserted before anything is indexed.
        ASSERT_EQ(decoded.size(), 4U) << member(answer, "card");
        EXPECT_EQ(decoded[0].as_int(), 640);
        EXPECT_EQ(decoded[1].as_int(), 360);
        // The picture itself shows: red at the left, blue at the right, not an empty frame.
        const auto left = decoded[2].elements();
        const auto right = decoded[3].elements();
        // The source has red from 200 to 231 on the left and blue from 20 to 51. The limits of 150
        // and 100 leave room for what lossy encoding does to the colours, and still fail on a
        // black, white or grey frame.
        EXPECT_GT(left[0].as_int(), 150) << member(answer, "card");
        EXPECT_LT(left[2].as_int(), 100) << member(answer, "card");
        EXPECT_LT(right[0].as_int(), 100) << member(answer, "card");
        EXPECT_GT(right[2].as_int(), 150) << member(answer, "card");
    }
    const json::Value huge = *report.find("huge");
    // No fallback to the original here: the answer is a refusal, and the image element ends in its
    // error handler.
    EXPECT_EQ(huge.find("status")->as_int(), 415);
    EXPECT_EQ(member(huge, "card"), "error");
}

// A disk that keeps an image's open waiting must not hold up the window: while the asset
// scheme's open of the file is held, the page's commands are still answered on the main loop;
// once let go, the image arrives whole.
TEST(WebShellBridge, AnAssetFileThatIsSlowToOpenDoesNotHoldUpTheMainLoop) {
    test_support::TempDir temp;
    const auto held_file = temp.write("home/held.jpg", "held bytes");
    // The hold is in place before the shell starts, so the page's very first open of the file
    // already meets it.
    test_support::HeldFileOpen hold(held_file, std::chrono::seconds(10));
    // Where the hold cannot be set up the test would prove nothing, so it is skipped with the
    // reason.
    if (!hold.failure().empty()) GTEST_SKIP() << hold.failure();
    // The fetch is started but not awaited, so the polling runs while the file's open is held;
    // awaiting it first would leave nobody to ask for the release. The poll pauses 10 ms between
    // tries and gives up after 2000 of them, which leaves the state at 'waiting'.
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
        // No value means that the command is not handled here, so "report" and the rest keep their
        // usual handling.
        if (command != "held_state") return std::nullopt;
        // The first poll that finds the open under way releases it and answers "held". That answer
        // can reach the page only if its calls were served while the file was still waiting.
        if (hold.holding()) {
            hold.release();
            return std::string(R"("held")");
        }
        // The open is not held at this moment: either it has already gone on, or it has not begun
        // and the page should ask again. The inner quotes belong to the answer, which is JSON
        // text.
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

// Every rendering thread held in the open of an image of its own, and many more images for the
// page to ask for meanwhile: wallpaper-sized copies, each its own file, which no thread begins
// while the holds last.
class BusyRenderings {
public:
    // The tests expect exactly this many renderings to be dropped.
    static constexpr int kQueued = 40;

    explicit BusyRenderings(const test_support::TempDir& temp) {
        std::filesystem::create_directories(temp.path() / "home");
        // Both lists are built as the text of a JSON array of paths, which script() places in the
        // page's code as an array literal.
        held_urls_ = "[";
        for (unsigned i = 0; i < threads_; ++i) {
            const auto file = temp.path() / ("home/held-" + std::to_string(i) + ".png");
            image::testing::write_file(file, image::testing::png_rgb_bytes(image::testing::pattern_image(64, 48)));
            // The hold is set only after the file has been written, so that the writing is not
            // itself held. Each hold sits behind a pointer and keeps its address while the vector
            // grows.
            holds_.push_back(std::make_unique<test_support::HeldFileOpen>(file, std::chrono::seconds(30)));
            if (!holds_.back()->failure().empty()) failure_ = holds_.back()->failure();
            held_urls_ += (i == 0 ? "" : ",") + json_text(file.string());
        }
        held_urls_ += "]";
        const auto wallpaper = temp.path() / "home/wallpaper.png";
        // Encoded once and then copied, which spares encoding a picture of this size forty times.
        image::testing::write_file(wallpaper,
                                   image::testing::png_rgb_bytes(image::testing::flat_image(5120, 2880, 30, 60, 90)));
        queued_urls_ = "[";
        for (int i = 0; i < kQueued; ++i) {
            const auto copy = temp.path() / ("home/wallpaper-" + std::to_string(i) + ".png");
            // Each copy needs a path of its own: requests for one URL share a decode, so forty
            // requests for a single file would not leave forty renderings to drop.
            std::filesystem::copy_file(wallpaper, copy);
            queued_urls_ += (i == 0 ? "" : ",") + json_text(copy.string());
        }
        queued_urls_ += "]";
    }

    // Empty when every hold is in place; otherwise the tests skip with this text.
    [[nodiscard]] const std::string& failure() const { return failure_; }
    [[nodiscard]] unsigned threads() const { return threads_; }

    // The page's part: `counts`, `until` and `show`, and `fillQueue`, which holds every thread,
    // asks for the copies and answers whether all of them reached the queue.
    [[nodiscard]] std::string script() const {
        // The order in fillQueue matters: the held images go first, and the copies only once as
        // many opens are held as there are threads. Otherwise a free thread could begin a copy,
        // and the counts would no longer be exact. Requests are counted from a base, so those of
        // earlier tests do not matter: with 4 threads, asked has to grow by 4 + 40 = 44. Here
        // until answers false when its 2000 tries run out.
        return R"JS(
const counts = () => quistal.invoke('rendering_counts');
const until = async (check) => {
  for (let i = 0; i < 2000; i++) {
    if (await check()) return true;
    await new Promise((go) => setTimeout(go, 10));
  }
  return false;
};
const show = (path) => {
  const card = new Image();
  card.src = quistal.fileSrc(path) + '?size=320';
  document.body.appendChild(card);
};
const fillQueue = async (base) => {
  const held = )JS" + held_urls_ + R"JS(;
  held.forEach(show);
  if (!(await until(async () => (await quistal.invoke('holding')) === held.length))) return false;
  const queued = )JS" + queued_urls_ + R"JS(;
  queued.forEach(show);
  return until(async () => (await counts()).asked - base.asked === held.length + queued.length);
};
)JS";
    }

    // The page's commands for it: "rendering_counts", "holding" and "release".
    [[nodiscard]] std::optional<CommandAnswer> command(std::string_view command) {
        if (command == "rendering_counts") {
            const RenderingCounts counts = rendering_counts();
            return R"({"asked":)" + std::to_string(counts.asked) + R"(,"made":)" + std::to_string(counts.made) +
                   R"(,"dropped":)" + std::to_string(counts.dropped) + "}";
        }
        if (command == "holding") {
            // A bare number is valid JSON, and the page compares it strictly with the length of
            // its list.
            return std::to_string(std::ranges::count_if(holds_, [](const auto& hold) { return hold->holding(); }));
        }
        if (command == "release") {
            release();
            return std::string("null");
        }
        return std::nullopt;
    }

    // Lets every held open go on. The reloaded page asks for it by command; the test whose window
    // has closed calls it directly, since no page is left to ask.
    void release() {
        for (const auto& hold : holds_) hold->release();
    }

private:
    // Declared first, so it is set before the constructor's body uses it to decide how many files
    // to hold.
    const unsigned threads_ = rendering_threads();
    std::vector<std::unique_ptr<test_support::HeldFileOpen>> holds_;
    std::string failure_;
    std::string held_urls_;
    std::string queued_urls_;
};

// Card renderings in the real view. The page fills the rendering queue, then reloads: what the
// first page asked for and no thread had begun is never decoded. The page after the reload asks
// one URL twice at once (one decode, and none more when asked again), then a file changes on
// disk (a new rendering). Decodes are counted by the renderings' own counter.
TEST(WebShellBridge, RenderingsOfAReloadedPageAreNotMadeAndOneUrlIsDecodedOnceUntilItsFileChanges) {
    test_support::TempDir temp;
    // Declared before the shell run, so it is destroyed after it: the command handler below refers
    // to it.
    BusyRenderings busy(temp);
    if (!busy.failure().empty()) GTEST_SKIP() << busy.failure();
    const unsigned threads = busy.threads();
    constexpr int kQueued = BusyRenderings::kQueued;
    const auto shared = temp.path() / "home/shared.png";
    image::testing::write_file(shared, image::testing::png_rgb_bytes(image::testing::pattern_image(1280, 720)));
    const auto changing = temp.path() / "home/changing.png";
    image::testing::write_file(changing, image::testing::png_rgb_bytes(image::testing::pattern_image(1280, 720, 2)));

    // The script runs twice, and sessionStorage, which outlives a reload, tells the runs apart.
    // The first run stores the base counts and its result, reloads and returns without a report.
    // The second releases the holds, so no thread was free while the first page went away. The
    // no-store setting keeps the web view's own cache from answering, so repeated requests reach
    // the shell.
    const std::string script = busy.script() + R"JS(
const rendered = async (path) => {
  const answer = await fetch(quistal.fileSrc(path) + '?size=320', { cache: 'no-store' });
  const picture = await createImageBitmap(await answer.blob());
  return [answer.status, picture.width, picture.height];
};
(async () => {
  const r = {};
  try {
    if (sessionStorage.getItem('base') === null) {
      const base = await counts();
      sessionStorage.setItem('base', JSON.stringify(base));
      r.queued = await fillQueue(base);
      sessionStorage.setItem('first', JSON.stringify(r));
      location.reload();
      return;
    }
    Object.assign(r, JSON.parse(sessionStorage.getItem('first')));
    const base = JSON.parse(sessionStorage.getItem('base'));
    await quistal.invoke('release');
    r.settled = await until(async () => {
      const now = await counts();
      return now.dropped - base.dropped >= )JS" + std::to_string(kQueued) + R"JS( && now.made - base.made >= )JS" +
                               std::to_string(threads) + R"JS(;
    });
    let now = await counts();
    r.afterReload = [now.made - base.made, now.dropped - base.dropped];

    const shared = )JS" + json_text(shared.string()) + R"JS(;
    let before = now.made;
    r.twice = await Promise.all([rendered(shared), rendered(shared)]);
    r.twiceMade = (await counts()).made - before;
    r.again = await rendered(shared);
    r.againMade = (await counts()).made - before;

    const changing = )JS" + json_text(changing.string()) + R"JS(;
    before = (await counts()).made;
    r.beforeChange = await rendered(changing);
    await quistal.invoke('rewrite');
    r.afterChange = await rendered(changing);
    r.changeMade = (await counts()).made - before;
  } catch (e) {
    r.unexpected = String(e);
  }
  await quistal.invoke('report', r);
})();
)JS";
    ShellRun run(temp, script, [&](std::string_view command, std::string_view) -> std::optional<CommandAnswer> {
        if (command == "rewrite") {
            // The new picture is square while the old one was 16:9, so the size of the next
            // rendering shows which content it was made from.
            image::testing::write_file(changing, image::testing::png_rgb_bytes(image::testing::pattern_image(600, 600, 3)));
            return std::string("null");
        }
        return busy.command(command);
    });
    auto document = report_of(run);
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    const json::Value report = document->root();
    EXPECT_EQ(member(report, "unexpected"), "(absent)");
    // Both come from until, which answers false when it ran out of tries. The checks for presence
    // and kind come first because a page that threw may have set neither.
    for (const char* reached : {"queued", "settled"}) {
        EXPECT_TRUE(report.find(reached) && report.find(reached)->is_bool() && report.find(reached)->as_bool())
            << reached << " was never reached";
    }
    // Only the renderings the threads had begun before the reload were made.
    const auto after_reload = report.find("afterReload")->elements();
    // The page waited for at least these numbers; the equality here catches any rendering made or
    // dropped beyond them.
    EXPECT_EQ(after_reload[0].as_int(), threads);
    EXPECT_EQ(after_reload[1].as_int(), kQueued);

    const auto size_of = [&](std::string_view key) {
        const auto answer = report.find(key)->elements();
        return std::vector<std::int64_t>{answer[0].as_int(), answer[1].as_int(), answer[2].as_int()};
    };
    for (const json::Value& answer : report.find("twice")->elements()) {
        const auto parts = answer.elements();
        EXPECT_EQ((std::vector<std::int64_t>{parts[0].as_int(), parts[1].as_int(), parts[2].as_int()}),
                  (std::vector<std::int64_t>{200, 320, 180}));
    }
    // Two requests at once for the same URL, and one decode between them.
    EXPECT_EQ(report.find("twiceMade")->as_int(), 1);
    EXPECT_EQ(size_of("again"), (std::vector<std::int64_t>{200, 320, 180}));
    // Counted from the same base as twiceMade, so still 1 means that the third request added no
    // decode.
    EXPECT_EQ(report.find("againMade")->as_int(), 1);
    EXPECT_EQ(size_of("beforeChange"), (std::vector<std::int64_t>{200, 320, 180}));
    // 600 x 600 fits the size 320 as 320 x 320. An answer kept from the old 1280 x 720 content
    // would still be 320 x 180.
    EXPECT_EQ(size_of("afterChange"), (std::vector<std::int64_t>{200, 320, 320}));
    // One decode for the file as it was and one after the rewrite.
    EXPECT_EQ(report.find("changeMade")->as_int(), 2);
}

// The window closes with the rendering queue full: once the threads are let go, what they had
// begun is made, and nothing else, though the shell is still there.
TEST(WebShellBridge, RenderingsQueuedWhenTheWindowClosesAreNotMade) {
    test_support::TempDir temp;
    BusyRenderings busy(temp);
    if (!busy.failure().empty()) GTEST_SKIP() << busy.failure();
    // Taken before the page exists, so all that it asks for is counted from here.
    const RenderingCounts base = rendering_counts();
    const std::string script = busy.script() + R"JS(
(async () => {
  const r = {};
  try {
    r.queued = await fillQueue(await counts());
  } catch (e) {
    r.unexpected = String(e);
  }
  await quistal.invoke('report', r);
})();
)JS";
    ShellRun run(temp, script,
                 [&](std::string_view command, std::string_view) { return busy.command(command); });
    auto document = report_of(run);
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    EXPECT_EQ(member(document->root(), "unexpected"), "(absent)");
    // The value is a boolean and not a string, and member gives such a value as its kind and its
    // text.
    EXPECT_EQ(member(document->root(), "queued"), "boolean `true`");
    // Only now, with the window closed: released earlier, the threads would have gone on to the
    // queued copies.
    busy.release();
    const auto settled = [&] {
        const RenderingCounts now = rendering_counts();
        return now.dropped - base.dropped >= BusyRenderings::kQueued && now.made - base.made >= busy.threads();
    };
    // Waits up to about 30 s, since the threads finish and the queue empties in their own time.
    // The counts are then compared exactly, because the wait itself is content with more.
    for (int i = 0; i < 3000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const RenderingCounts now = rendering_counts();
    EXPECT_EQ(now.dropped - base.dropped, BusyRenderings::kQueued);
    EXPECT_EQ(now.made - base.made, busy.threads());
}

TEST(WebShellBridge, FailingSetupHookEndsTheRunWithItsMessageAndAnswersNoCall) {
    test_support::TempDir temp;
    const ScopeFiles files = write_scope_files(temp);
    ShellRun run(temp, test_script(files));
    // The hook's error is expected to end run() before the page gets any answer.
    run.shell().set_setup_hook([]() -> std::expected<void, std::string> {
        return std::unexpected(std::string("failed to initialize database: disk full"));
    });
    bool called = false;
    // Replaces the usual handling with one that only notes that a call came through.
    run.shell().set_invoke_handler([&called](std::string_view, std::string_view, const CallReply& reply) {
        called = true;
        reply.answer(std::string("null"));
    });
    auto served = run.shell().run();
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().starts_with("Failed to setup app: ")) << served.error();
    EXPECT_NE(served.error().find("failed to initialize database: disk full"), std::string::npos);
    // Waits for the commands to end before the flag is read, so that a call still running could
    // not be missed.
    EXPECT_TRUE(run.shell().finish_commands(std::chrono::seconds(5)));
    EXPECT_FALSE(called);
}

TEST(NativeDialogs, PickersMatchTheirRequestAndNeverCreateFolders) {
    // No shell runs in this test, so GTK has to be started here before a widget is made; without a
    // display this fails and the test stops.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const OpenDialogSpec folders{"Choose folders", true, true, {}};
    GtkWidget* dialog = make_open_dialog(nullptr, folders);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    // GTK lets a chooser create folders unless told otherwise, so this holds only if
    // make_open_dialog switches it off.
    EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose folders");
    // GTK keeps its own reference to a top-level window, so the dialog stays until it is destroyed
    // explicitly.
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
    // The list belongs to the caller but the filters in it to the chooser, so only the list is
    // freed.
    g_slist_free(filters);
    gtk_widget_destroy(dialog);
}

TEST(NativeDialogs, ExtensionFiltersMatchAnyLetterCase) {
    // File filter patterns are matched with regard to case, so each letter becomes a bracket with
    // both its forms, and photo.JPG matches as well as photo.jpg.
    EXPECT_EQ(any_case_glob("jpg"), "*.[jJ][pP][gG]");
    // A digit has no case and stays as it is.
    EXPECT_EQ(any_case_glob("tif2"), "*.[tT][iI][fF]2");
    // In brackets the star stands for itself. Left bare it would be a wildcard, and "a*" would let
    // through every extension that begins with a.
    EXPECT_EQ(any_case_glob("a*"), "*.[aA][*]");
    EXPECT_EQ(message_kind_from("warning"), MessageKind::Warning);
    EXPECT_EQ(message_kind_from("error"), MessageKind::Error);
    // A kind that is not recognised falls back to the plain information message instead of
    // failing.
    EXPECT_EQ(message_kind_from("anything"), MessageKind::Info);
}

}  // namespace
}  // namespace quistal::webshell

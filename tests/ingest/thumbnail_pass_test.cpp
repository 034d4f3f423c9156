// Thumbnail passes over a real catalogue and real image files: recorded results, batches and
// progress events, the worker pool's size, and the failures of a pass as a whole.
#include "ingest/thumbnails.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "../domain/recording_emitter.h"
#include "../support/fifo_guard.h"
#include "thumbnail_catalog_fixture.h"

namespace quistal::thumbnails {
namespace {

namespace fs = std::filesystem;
using db::testing::expect_ok;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using testing::kLibrary;

// Records each progress event with the number of thumbnail rows stored when it was sent; the
// collector emits on its own thread right after any batch write, so the count shows the batches.
class RowCountingEmitter final : public events::EventEmitter {
public:
    explicit RowCountingEmitter(std::string sqlite_path) : sqlite_path_(std::move(sqlite_path)) {}

    // The count comes from a separate connection and so includes only committed rows. It stays at
    // -1 when the query fails, which keeps a failure distinct from an empty table.
    void emit(const events::BackendEvent& event) noexcept override {
        const auto* progress = std::get_if<events::ThumbnailProgress>(&event);
        if (progress == nullptr) return;
        auto connection = db::Connection::open(sqlite_path_);
        std::int64_t rows = -1;
        if (connection) {
            if (auto statement = connection->prepare("SELECT COUNT(*) FROM thumbnails")) {
                if (statement->step().value_or(false)) rows = statement->integer(0).value_or(-1);
            }
        }
        // The query runs before the lock is taken, so the mutex guards nothing but the vector.
        const std::lock_guard lock(mutex_);
        seen_.emplace_back(progress->completed, progress->failed, rows);
    }

    // The result is a copy made under the lock, so the caller can go through it without holding
    // the mutex.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> seen() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::string sqlite_path_;
    mutable std::mutex mutex_;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> seen_;
};

class ThumbnailPass : public testing::ThumbnailCatalogTest {
protected:
    fs::path thumbnails_dir() const { return status_.thumbnails_dir; }

    // No limit is passed, so each candidate is worked on; tests that need a limit or another
    // folder call the function directly.
    std::expected<ThumbnailPassCounts, std::string> pass(events::EventEmitter& app,
                                                         const ThumbnailPassEnvironment& environment = {}) {
        return generate_missing_thumbnails(sqlite_path(), thumbnails_dir(), std::nullopt, app, environment);
    }
};

// A file that cannot be turned into a thumbnail is a recorded result and not a failure of the
// pass. One good image and three bad ones give the counts 1 and 3.
TEST_F(ThumbnailPass, RecordsEachCandidateAsReadyOrFailed) {
    add_image(1, "room.png");
    add_image(2, "phone.heic", std::string("not decoded"));
    // The eight bytes are the PNG signature, so the file starts like a real image and fails only
    // when its contents are decoded.
    add_image(3, "broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "cut short");
    // A catalogue row without a file stands for an image deleted after the last scan.
    add_asset(asset(4), "vanished.png", "png");
    add_location(asset(4), kLibrary, (images_ / "vanished.png").string());

    quistal::testing::RecordingEmitter app;
    const auto counts = pass(app);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(*counts, (ThumbnailPassCounts{1, 3}));
    // Four results stay below the first event at 25, so the closing event is the only one.
    EXPECT_THAT(app.events_of<events::ThumbnailProgress>(), ElementsAre(events::ThumbnailProgress{1, 3}));

    const fs::path made = thumbnails_dir() / (asset(1) + ".jpg");
    // The source is 8 by 6 pixels and the thumbnail 320 by 240. Small images are enlarged and the
    // ratio of 4 to 3 is kept.
    EXPECT_EQ(text_of("SELECT status || '|' || thumb_path || '|' || width || '|' || height FROM thumbnails "
                      "WHERE asset_id = ?1",
                      {asset(1)}),
              "ready|" + made.string() + "|320|240");
    EXPECT_EQ(testing::read_thumbnail(made).size(), (image::PixelSize{320, 240}));
    EXPECT_EQ(text_of("SELECT status || '|' || error FROM thumbnails WHERE asset_id = ?1", {asset(2)}),
              "error|unsupported thumbnail format");
    EXPECT_EQ(text_of("SELECT status FROM thumbnails WHERE asset_id = ?1", {asset(3)}), "error");
    EXPECT_THAT(text_of("SELECT error FROM thumbnails WHERE asset_id = ?1", {asset(4)}).value_or(""),
                ::testing::HasSubstr("No such file or directory"));
    // The failed candidates leave nothing behind in the folder, not even a partial file.
    EXPECT_THAT(testing::folder_names(thumbnails_dir()), ElementsAre(asset(1) + ".jpg"));

    // Every candidate now has a row: a second pass finds nothing to do.
    quistal::testing::RecordingEmitter again;
    // Error rows count as rows too, so failed images are not tried again until their row is
    // removed.
    EXPECT_EQ(pass(again), (ThumbnailPassCounts{0, 0}));
}

// Opening a FIFO for reading normally waits until someone opens it for writing, so one such file
// could hold a worker, and with it the pass, for ever.
TEST_F(ThumbnailPass, AFifoInPlaceOfACataloguedImageBecomesAnErrorRowWithoutHoldingUpThePass) {
    add_image(1, "room.png");
    // Catalogued files replaced by a FIFO and by a link to it, after the scan.
    const fs::path fifo = images_ / "photo.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    add_asset(asset(2), "photo.jpg", "jpg");
    add_location(asset(2), kLibrary, fifo.string());
    // The link shows that the check has to look at what the path leads to, since the link itself
    // is not a FIFO.
    fs::create_symlink(fifo, images_ / "linked.jpg");
    add_asset(asset(3), "linked.jpg", "jpg");
    add_location(asset(3), kLibrary, (images_ / "linked.jpg").string());

    quistal::testing::RecordingEmitter app;
    // Starting with an error means that a pass which never ran cannot be taken for a success.
    std::expected<ThumbnailPassCounts, std::string> counts = std::unexpected("not run");
    EXPECT_TRUE(test_support::finishes_without_a_fifo_writer(fifo, [&] { counts = pass(app); }));
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(*counts, (ThumbnailPassCounts{1, 2}));
    for (const auto& [id, name] : {std::pair{asset(2), "photo.jpg"}, std::pair{asset(3), "linked.jpg"}}) {
        // For the link, the message names the path in the catalogue and not the FIFO behind it.
        EXPECT_EQ(text_of("SELECT status || '|' || error FROM thumbnails WHERE asset_id = ?1", {id}),
                  "error|failed to open image " + (images_ / name).string() + ": not a regular file");
    }
}

// Results are stored 50 at a time and announced every 25. At 25 nothing is stored yet, at 50 the
// batch is written before the event is sent, and the last ten are stored before the closing event.
TEST_F(ThumbnailPass, SixtyResultsGiveEventsAtTwentyFiveFiftyAndTheEndInBatchesOfFifty) {
    add_images(60);
    RowCountingEmitter app(sqlite_path());
    const auto counts = pass(app);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(*counts, (ThumbnailPassCounts{60, 0}));
    using Seen = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;
    EXPECT_THAT(app.seen(), ElementsAre(Seen{25, 0, 0}, Seen{50, 0, 50}, Seen{60, 0, 60}));
}

// Two folder levels are missing here and both are created, even though there is nothing to put
// into them. The closing event is still sent, so a listener always learns that a successful pass
// is over.
TEST_F(ThumbnailPass, NoCandidateCreatesTheFolderAndSendsOneZeroEvent) {
    const fs::path nested = folder_.path() / "new" / "thumbs";
    quistal::testing::RecordingEmitter app;
    const auto counts = generate_missing_thumbnails(sqlite_path(), nested, std::nullopt, app);
    ASSERT_TRUE(counts.has_value()) << counts.error();
    EXPECT_EQ(*counts, (ThumbnailPassCounts{0, 0}));
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_THAT(app.events_of<events::ThumbnailProgress>(), ElementsAre(events::ThumbnailProgress{0, 0}));
}

// Two of the five images are handled; the other three get no row and so remain candidates for a
// later pass.
TEST_F(ThumbnailPass, LimitBoundsTheWorkList) {
    add_images(5);
    quistal::testing::RecordingEmitter app;
    EXPECT_EQ(generate_missing_thumbnails(sqlite_path(), thumbnails_dir(), 2, app), (ThumbnailPassCounts{2, 0}));
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails"), 2);
}

// The processor count is first brought into the range 2 to 6 and then cut to the number of
// candidates. So 1 processor gives 2 workers and 16 give 6, but 8 processors with 3 candidates
// give 3. An unknown count or zero is treated like the minimum.
TEST(ThumbnailWorkers, PoolHasTwoToSixWorkersAndNoMoreThanTheCandidates) {
    struct Case {
        std::optional<unsigned> processors;
        std::size_t candidates;
        unsigned workers;
    };
    const Case cases[] = {
        {8, 3, 3}, {1, 100, 2}, {16, 100, 6}, {std::nullopt, 100, 2},
        {4, 100, 4}, {0, 100, 2}, {6, 1, 1}, {2, 2, 2},
    };
    for (const Case& c : cases) {
        // The 99 appears only in the failure message and stands for an unknown processor count.
        EXPECT_EQ(thumbnail_worker_count(c.processors, c.candidates), c.workers)
            << c.processors.value_or(99) << " processors, " << c.candidates << " candidates";
    }
    const auto processors = available_processors();
    ASSERT_TRUE(processors.has_value());
    EXPECT_GE(*processors, 1U);
}

TEST_F(ThumbnailPass, RendersOnAsManyThreadsAsThePoolHas) {
    add_images(100);
    struct Case {
        unsigned processors;
        int candidates;
        std::size_t threads;
    };
    for (const Case c : {Case{8, 3, 3}, Case{1, 100, 2}, Case{16, 100, 6}}) {
        SCOPED_TRACE(c.processors);
        // Without this the images rendered in one round would already have rows and would not be
        // candidates in the next.
        exec("DELETE FROM thumbnails");
        std::mutex mutex;
        std::set<std::thread::id> threads;
        ThumbnailPassEnvironment environment;
        environment.processors = c.processors;
        // The lambda is called from several workers at once, so the set of thread ids needs the
        // mutex. The inner block releases it before rendering, otherwise the workers would have to
        // take turns.
        environment.render = [&](const fs::path& source, const fs::path& destination) {
            {
                const std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            return generate_thumbnail(source, destination);
        };
        quistal::testing::RecordingEmitter app;
        const auto counts = generate_missing_thumbnails(sqlite_path(), thumbnails_dir(),
                                                        static_cast<std::uint64_t>(c.candidates), app, environment);
        ASSERT_TRUE(counts.has_value()) << counts.error();
        EXPECT_EQ(counts->completed, static_cast<std::uint64_t>(c.candidates));
        // Workers are joined only at the end, so no two of them can share a thread id.
        EXPECT_EQ(threads.size(), c.threads);
        // The calling thread hands out no rendering to itself.
        EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    }
}

// Ten images reach neither the first event at 25 nor the first batch at 50. Whatever was rendered
// before the crash is therefore still held in memory, and it is dropped instead of being written
// at the end.
TEST_F(ThumbnailPass, ACrashedWorkerFailsThePassAndDropsTheHeldResults) {
    add_images(10);
    ThumbnailPassEnvironment environment;
    environment.processors = 2;
    environment.render = [](const fs::path& source, const fs::path& destination) {
        // The exception does not leave the worker thread, where it would end the process. The pass
        // returns it as a fixed error text, without the message given here.
        if (source.filename() == "image-4.png") throw std::runtime_error("renderer blew up");
        return generate_thumbnail(source, destination);
    };
    quistal::testing::RecordingEmitter app;
    const auto counts = pass(app, environment);
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error(), "thumbnail worker panicked");
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails"), 0);
}

// Here the exception does reach the caller, unlike one thrown while rendering. The pass has to
// join the workers already running before it lets the exception out.
TEST_F(ThumbnailPass, AWorkerStartThatThrowsLeavesThePassOnlyAfterTheStartedWorkersAreJoined) {
    add_images(40);
    // The counter is held through a shared pointer, so the test can still read it after the pass
    // and its workers are gone.
    auto renders = std::make_shared<std::atomic<int>>(0);
    ThumbnailPassEnvironment environment;
    environment.processors = 6;
    environment.render = testing::RenderWithThrowingCopy(4, renders);
    quistal::testing::RecordingEmitter app;

    // Destroying a started worker's joinable thread would end the process here.
    EXPECT_THROW((void)pass(app, environment), std::runtime_error);
    // A started worker renders before it first sends, and it was joined before the pass let go,
    // so at least that image was made by then.
    EXPECT_GE(renders->load(), 1);
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails"), 0);
}

// The event at 25 comes before any write. The first batch is due at 50, its insert is refused, and
// the pass ends there without an event for 50 or 60.
TEST_F(ThumbnailPass, ABatchThatCannotBeWrittenFailsThePass) {
    add_images(60);
    // RAISE(ABORT) makes the insert fail with this text, which the pass returns unchanged.
    exec("CREATE TRIGGER refuse_thumbnails BEFORE INSERT ON thumbnails BEGIN "
         "SELECT RAISE(ABORT, 'catalogue refused the batch'); END");
    quistal::testing::RecordingEmitter app;
    const auto counts = pass(app);
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error(), "catalogue refused the batch");
    EXPECT_THAT(app.events_of<events::ThumbnailProgress>(), ElementsAre(events::ThumbnailProgress{25, 0}));
}

TEST_F(ThumbnailPass, FailsWhenTheFolderOrTheCatalogueIsUnusable) {
    add_images(1);
    // A regular file in the place of the parent makes it impossible to create the folder, whatever
    // the permissions of the user.
    const fs::path blocker = folder_.path() / "a-file";
    testing::write_bytes(blocker, "x");
    quistal::testing::RecordingEmitter app;
    const auto no_folder = generate_missing_thumbnails(sqlite_path(), blocker / "thumbs", std::nullopt, app);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_THAT(no_folder.error(), ::testing::HasSubstr((blocker / "thumbs").string()));

    // SQLite can create a missing database file but not a missing folder, so opening the catalogue
    // fails.
    const auto no_catalogue = generate_missing_thumbnails((folder_.path() / "absent" / "catalog.sqlite3").string(),
                                                          thumbnails_dir(), std::nullopt, app);
    EXPECT_FALSE(no_catalogue.has_value());
    // The same emitter served both calls, so neither of them sent even a closing event.
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace quistal::thumbnails

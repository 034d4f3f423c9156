// The folder scanner on real folders and a real catalogue: which files it takes, the rows it
// writes, move detection, progress events, and how it reports unreadable folders and entries.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <variant>

#include "../support/thread_permissions.h"
#include "scanner_fixture.h"

namespace quistal::scanner::testing {
namespace {

namespace fs = std::filesystem;

// Seven files are written and three are taken. Matching looks at the last extension only and
// ignores letter case, so "PHOTO.JPG" and "c.WebP" count while "archive.tar.gz" and
// "photo.jpg.bak" do not.
TEST_F(ScannerTest, TakesImageFilesWithTheirRowsAndSkipsEverythingElse) {
    const fs::path root = make_folder("Projects");
    write_file(root / "PHOTO.JPG", 10, 1700000000);
    make_folder("Projects/sub/deeper");
    write_file(root / "sub/deeper/b.png", 20, 1600000000);
    write_file(root / "sub/c.WebP", 30, 1500000000);
    write_file(root / "archive.tar.gz");
    // std::filesystem sees this whole name as a stem without an extension, and it also begins with
    // a dot like the hidden names of the next test.
    write_file(root / ".jpg");
    write_file(root / "notes.txt");
    write_file(root / "sub/photo.jpg.bak");
    const models::SourceFolder folder = add_library_folder(root);

    const models::IndexingRunState state = scan_ok({folder});

    ASSERT_EQ(state.sourceFolders.size(), 1U);
    // Starting from a copy of the input makes the comparison cover the other fields too: a scan
    // may change only the label, status and count set below.
    models::SourceFolder expected = folder;
    expected.sizeLabel = "3 files";
    expected.status = "ready";
    expected.discovered = 3;
    EXPECT_EQ(state.sourceFolders[0], expected);

    // An asset id is made from the library id and the path relative to the root, while a location
    // id takes the full path. Both can therefore be computed here without asking the catalogue.
    const std::string photo_id = db::asset_id(folder.id, "PHOTO.JPG");
    // The fingerprint in partial_hash is the size and the modification time in seconds, so 10
    // bytes at 1700000000 give "10:1700000000". In SQL a NULL makes the whole concatenation NULL,
    // so a match also shows that none of these columns is empty.
    EXPECT_EQ(text_of("SELECT file_name || '|' || extension || '|' || mime_type || '|' || "
                      "file_size || '|' || modified_at_fs || '|' || partial_hash || '|' || status "
                      "FROM assets WHERE id = ?1",
                      {photo_id}),
              "PHOTO.JPG|jpg|image/jpeg|10|1700000000|10:1700000000|discovered");
    const std::string photo_path = (root / "PHOTO.JPG").string();
    EXPECT_EQ(text_of("SELECT asset_id || '|' || library_id || '|' || path || '|' || is_current "
                      "FROM asset_locations WHERE id = ?1",
                      {db::location_id(folder.id, photo_path)}),
              photo_id + "|" + folder.id + "|" + photo_path + "|1");

    // The relative path in the id includes the sub-folders, so files of the same name in different
    // folders get different ids unless the scan recognises one as a move or a copy.
    EXPECT_EQ(asset_at(root / "sub/deeper/b.png"), db::asset_id(folder.id, "sub/deeper/b.png"));
    EXPECT_EQ(text_of("SELECT extension || '|' || mime_type FROM assets WHERE id = ?1",
                      {db::asset_id(folder.id, "sub/c.WebP")}),
              "webp|image/webp");
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM assets"), 3);

    // A library reports "running" before its end state, and the third field, the error message,
    // stays empty on success.
    EXPECT_EQ(statuses_.reports(),
              (std::vector<StatusReport>{{folder.id, "running", std::nullopt},
                                         {folder.id, "completed", std::nullopt}}));
    // Each tuple holds the files found in this library, the files found in the whole run so far
    // and the library id. Three files never reach the interval of 250, so only the closing event
    // is sent.
    EXPECT_EQ(progress(), (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{
                              {3, 3, folder.id}}));
}

TEST_F(ScannerTest, HiddenNamesAndSymbolicLinksAreNeitherEnteredNorTaken) {
    // A root whose own name begins with "." is scanned.
    const fs::path root = make_folder(".photos");
    write_file(root / "a.jpg");
    write_file(root / ".thumb.png");
    make_folder(".photos/.cache");
    write_file(root / ".cache/cached.jpg");
    const fs::path elsewhere = make_folder("elsewhere");
    write_file(elsewhere / "outside.jpg");
    // Entering this link would add outside.jpg to the hidden library, and the count of one current
    // location below would become two.
    fs::create_directory_symlink(elsewhere, root / "linked-folder");
    fs::create_symlink(elsewhere / "outside.jpg", root / "linked.jpg");
    // This link points to a file inside the library. Taking it would record a.jpg a second time
    // under another path.
    fs::create_symlink(root / "a.jpg", root / "alias.jpg");

    // A root that is itself a link to a folder is followed.
    const fs::path linked_root = folder_.path() / "linked-root";
    // Only the root gets this treatment; the links below a root are skipped even when they lead to
    // the same folder.
    fs::create_directory_symlink(elsewhere, linked_root);

    const models::SourceFolder hidden = add_library_folder(root);
    const models::SourceFolder through_link = add_library_folder(linked_root);
    const models::IndexingRunState state = scan_ok({hidden, through_link});

    EXPECT_EQ(state.sourceFolders[0].sizeLabel, "1 files");
    EXPECT_EQ(state.sourceFolders[0].status, "ready");
    EXPECT_TRUE(asset_at(root / "a.jpg").has_value());
    EXPECT_EQ(current_locations(hidden.id), 1);

    EXPECT_EQ(state.sourceFolders[1].sizeLabel, "1 files");
    // The location is stored under the path of the link and not under the resolved folder
    // "elsewhere", so paths in the catalogue keep the form in which the root was given.
    EXPECT_EQ(asset_at(linked_root / "outside.jpg"), db::asset_id(through_link.id, "outside.jpg"));
    EXPECT_EQ(current_locations(through_link.id), 1);
}

// Runs `action` once, at the first progress event, on the scan thread.
class ActOnFirstProgress final : public events::EventEmitter {
public:
    explicit ActOnFirstProgress(std::function<void()> action) : action_(std::move(action)) {}
    void emit(const events::BackendEvent& event) noexcept override {
        // std::exchange empties action_ before the call, so later events, and any sent while the
        // action runs, find nothing to do. As emit is noexcept, an action that throws ends the
        // process.
        if (std::holds_alternative<events::ScanProgress>(event) && action_) std::exchange(action_, nullptr)();
    }

private:
    std::function<void()> action_;
};

// The expected rows hold only if b is reached through the folder already being read. Resolving the
// path "lib/a/b" again after the swap would lead to outside/b and take secret.jpg.
TEST_F(ScannerTest, AFolderSwappedForALinkDuringTheScanDoesNotLeadOutsideTheLibrary) {
    // lib/a holds 250 images and the sub-folder b, which is read after a's listing. At the 250th
    // file, while a is being listed, a is moved away and a link to another folder with a "b" of
    // its own takes its place.
    const fs::path root = make_folder("lib");
    make_folder("lib/a/b");
    // The number matches the progress interval. With fewer files the first event would be the
    // closing one, sent when the reading is over, and the swap would come too late to test
    // anything.
    for (int i = 0; i < 250; ++i) write_file(root / "a" / ("f" + std::to_string(i) + ".jpg"));
    write_file(root / "a/b/inner.jpg");
    const fs::path outside = make_folder("outside");
    make_folder("outside/b");
    write_file(outside / "b/secret.jpg");
    const models::SourceFolder folder = add_library_folder(root);

    ActOnFirstProgress swap([&] {
        // The rename changes only the name: a folder that is already open stays the same folder.
        // The link can be created only after it, because the name "a" must be free.
        fs::rename(root / "a", folder_.path() / "moved-away");
        fs::create_directory_symlink(outside, root / "a");
    });
    expect_ok(scan_libraries_with_progress(sqlite_path(), {folder}, models::kDefaultPriorityStrategy, swap,
                                           control_, statuses_.callback()));

    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM assets WHERE file_name = 'secret.jpg'"), 0);
    // The row keeps the path under which the scan entered the folder, although on disk that path
    // now leads to the other folder.
    EXPECT_TRUE(asset_at(root / "a/b/inner.jpg").has_value());
    // The 250 images of a and the one in b make 251, so the swap neither loses nor adds a file.
    EXPECT_EQ(current_locations(folder.id), 251);
}

// Negative seconds are never written. A 5-byte file from one day before the epoch gets "5:" with
// nothing after the colon, and its modified_at_fs is NULL.
TEST_F(ScannerTest, FileTimesBefore1970LeaveTheSecondsOfTheFingerprintEmpty) {
    const fs::path root = make_folder("old");
    write_file(root / "before.jpg", 5, -86400);
    // One second before the epoch is the nearest value that must still count as having no time.
    write_file(root / "just-before.jpg", 6, -1);
    // Zero is a real time and must not be mistaken for a missing one, hence "7:0" and a stored 0
    // below.
    write_file(root / "epoch.jpg", 7, 0);
    const models::SourceFolder folder = add_library_folder(root);
    scan_ok({folder});

    const auto row = [&](const std::string& name) {
        // Without COALESCE the NULL time would turn the whole string into NULL and hide the
        // fingerprint.
        return text_of("SELECT partial_hash || '|' || COALESCE(modified_at_fs, 'NULL') FROM assets "
                       "WHERE id = ?1",
                       {db::asset_id(folder.id, name)});
    };
    EXPECT_EQ(row("before.jpg"), "5:|NULL");
    EXPECT_EQ(row("just-before.jpg"), "6:|NULL");
    EXPECT_EQ(row("epoch.jpg"), "7:0|0");
}

// The interval counts the files of one library and starts again with the next, whereas the second
// number of an event runs on through all libraries of the call.
TEST_F(ScannerTest, ProgressIsSentEvery250FilesAndOnceMoreAtTheEndOfEachLibrary) {
    const fs::path first = make_folder("first");
    for (int i = 0; i < 300; ++i) write_file(first / ("f" + std::to_string(i) + ".jpg"));
    const fs::path second = make_folder("second");
    make_folder("second/nested");
    for (int i = 0; i < 600; ++i) {
        // Even numbers go to the sub-folder and odd ones to the root, 300 each. The events at 250
        // and 500 therefore show that the count does not restart for each folder. Joining an empty
        // path adds no folder level.
        write_file(second / (i % 2 == 0 ? "nested" : "") / ("s" + std::to_string(i) + ".png"));
    }
    const fs::path exact = make_folder("exact");
    for (int i = 0; i < 250; ++i) write_file(exact / ("e" + std::to_string(i) + ".gif"));
    const models::SourceFolder a = add_library_folder(first);
    const models::SourceFolder b = add_library_folder(second);
    const models::SourceFolder c = add_library_folder(exact);

    scan_ok({a, b, c});

    // The run total is what earlier libraries found plus the current count: 300 + 250 = 550 for
    // the second library and 900 + 250 = 1150 for the third. The closing event is sent even when
    // the last file has just completed an interval, which is why the final line appears twice.
    EXPECT_EQ(progress(), (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{
                              {250, 250, a.id},
                              {300, 300, a.id},
                              {250, 550, b.id},
                              {500, 800, b.id},
                              {600, 900, b.id},
                              {250, 1150, c.id},
                              {250, 1150, c.id},
                          }));
}

// Counts, from a connection of its own, the current locations of the library named by each
// progress event at the moment it is sent.
class CommittedCountEmitter final : public events::EventEmitter {
public:
    explicit CommittedCountEmitter(std::string sqlite_path) : sqlite_path_(std::move(sqlite_path)) {}

    // SQLite shows a second connection only what has been committed. Rows still inside the
    // scanner's open transaction would be missing from this count.
    void emit(const events::BackendEvent& event) noexcept override {
        const auto* progress = std::get_if<events::ScanProgress>(&event);
        if (progress == nullptr) return;
        auto connection = db::Connection::open(sqlite_path_);
        // A failure here cannot be reported from a noexcept method, so the event is left out of
        // seen and the comparison in the test fails for want of that entry.
        if (!connection) return;
        auto statement = connection->prepare(
            "SELECT COUNT(*) FROM asset_locations WHERE library_id = ?1 AND is_current = 1");
        if (!statement || !statement->bind_all({progress->libraryId}) || !statement->step().value_or(false)) {
            return;
        }
        // No count can be -1, so an unreadable value cannot pass for a real one.
        seen.emplace_back(progress->discovered, statement->integer(0).value_or(-1));
    }

    std::vector<std::pair<std::uint64_t, std::int64_t>> seen;

private:
    std::string sqlite_path_;
};

// The scanner has to commit a batch before it announces it, so that a listener who queries the
// catalogue on an event finds the files it was told about. The 520 files give two full batches of
// 250 and a rest of 20.
TEST_F(ScannerTest, FilesCountedByAProgressEventAreAlreadyCommitted) {
    const fs::path root = make_folder("batched");
    for (int i = 0; i < 520; ++i) write_file(root / ("b" + std::to_string(i) + ".jpg"));
    const models::SourceFolder folder = add_library_folder(root);
    CommittedCountEmitter counting(sqlite_path());

    expect_ok(scan_libraries_with_progress(sqlite_path(), {folder}, "Balanced", counting, control_,
                                           statuses_.callback()));

    EXPECT_EQ(counting.seen, (std::vector<std::pair<std::uint64_t, std::int64_t>>{
                                 {250, 250}, {500, 500}, {520, 520}}));
}

// A move is recognised when a file has vanished and a new one has the same fingerprint and the
// same name, apart from letter case. The asset then keeps its id, and the rows that refer to that
// id stay valid.
TEST_F(ScannerTest, FileMovedInsideTheLibraryKeepsItsAssetThumbnailAndEmbeddings) {
    const fs::path root = make_folder("moves");
    make_folder("moves/2023");
    make_folder("moves/archive");
    // The three files share one time, so the different sizes keep their fingerprints apart:
    // "40:1650000000", "41:1650000000" and "42:1650000000".
    write_file(root / "2023/sofa.jpg", 40, 1650000000);
    write_file(root / "2023/lamp.jpg", 41, 1650000000);
    write_file(root / "2023/Chair.JPG", 42, 1650000000);
    const models::SourceFolder folder = add_library_folder(root);
    scan_ok({folder});
    const std::string sofa = asset_at(root / "2023/sofa.jpg").value();
    const std::string chair = asset_at(root / "2023/Chair.JPG").value();
    const std::string lamp = asset_at(root / "2023/lamp.jpg").value();
    add_thumbnail(sofa, "/thumbs/sofa.jpg");
    add_embedding(sofa, "siglip2_base");

    // Renaming changes neither size nor modification time, so the fingerprint survives the move.
    fs::rename(root / "2023/sofa.jpg", root / "archive/sofa.jpg");
    fs::rename(root / "2023/lamp.jpg", root / "archive/lamp-renamed.jpg");
    // Letter case of the name does not matter.
    fs::rename(root / "2023/Chair.JPG", root / "archive/chair.jpg");
    scan_ok({folder});

    EXPECT_EQ(asset_at(root / "archive/sofa.jpg"), sofa);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails WHERE asset_id = ?1", {sofa}), 1);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM embeddings WHERE asset_id = ?1", {sofa}), 1);
    EXPECT_EQ(text_of("SELECT status FROM assets WHERE id = ?1", {sofa}), "discovered");
    // The old location row is kept and marked as not current; a query for present files has to
    // filter on is_current.
    EXPECT_EQ(integer_of("SELECT is_current FROM asset_locations WHERE id = ?1",
                         {db::location_id(folder.id, (root / "2023/sofa.jpg").string())}),
              0);
    // This id was made from "2023/Chair.JPG" and no longer agrees with the current path. After a
    // move an asset has to be looked up through its location and not by computing the id from the
    // path.
    EXPECT_EQ(asset_at(root / "archive/chair.jpg"), chair);
    // The file name follows the new spelling even though the id does not.
    EXPECT_EQ(text_of("SELECT file_name FROM assets WHERE id = ?1", {chair}), "chair.jpg");

    // Another name makes another asset; the old one is no longer anywhere.
    EXPECT_EQ(asset_at(root / "archive/lamp-renamed.jpg"),
              db::asset_id(folder.id, "archive/lamp-renamed.jpg"));
    EXPECT_EQ(text_of("SELECT status FROM assets WHERE id = ?1", {lamp}), "missing");
    EXPECT_EQ(current_locations(folder.id), 3);
}

// Copies need the same fingerprint and the same name to share an asset. The three files give three
// current locations but two assets, because other.jpg matches by fingerprint alone.
TEST_F(ScannerTest, IdenticalCopiesInOneLibraryShareOneAsset) {
    const fs::path root = make_folder("copies");
    make_folder("copies/a");
    make_folder("copies/b");
    write_file(root / "a/chair.jpg", 50, 1690000000);
    write_file(root / "b/chair.jpg", 50, 1690000000);
    write_file(root / "b/other.jpg", 50, 1690000000);  // same fingerprint, other name
    const models::SourceFolder folder = add_library_folder(root);
    scan_ok({folder});

    // Both copies are new in the same scan, and the test leaves open which of the two paths the
    // shared id is made from.
    const auto first = asset_at(root / "a/chair.jpg");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(asset_at(root / "b/chair.jpg"), first);
    EXPECT_NE(asset_at(root / "b/other.jpg"), first);
    EXPECT_EQ(current_locations(folder.id), 3);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM assets"), 2);
}

// The id depends on the path, so new content at the same path keeps it. The thumbnail and
// embeddings were made from the old content and have to go once the fingerprint changes.
TEST_F(ScannerTest, FileRewrittenInPlaceKeepsItsIdAndLosesItsThumbnailAndEmbeddings) {
    const fs::path root = make_folder("rewrites");
    write_file(root / "table.jpg", 60, 1680000000);
    write_file(root / "stool.jpg", 61, 1680000000);
    const models::SourceFolder folder = add_library_folder(root);
    scan_ok({folder});
    const std::string table = asset_at(root / "table.jpg").value();
    const std::string stool = asset_at(root / "stool.jpg").value();
    // stool.jpg gets the same rows and is never touched, which shows that a second scan clears
    // only the changed asset.
    for (const std::string& id : {table, stool}) {
        add_thumbnail(id, "/thumbs/" + id + ".jpg");
        add_embedding(id, "siglip2_base");
    }

    // Only the size changes, from 60 to 70 bytes, while the time stays the same. That alone alters
    // the fingerprint from "60:1680000000" to "70:1680000000".
    write_file(root / "table.jpg", 70, 1680000000);
    scan_ok({folder});

    EXPECT_EQ(asset_at(root / "table.jpg"), table);
    EXPECT_EQ(text_of("SELECT partial_hash || '|' || file_size FROM assets WHERE id = ?1", {table}),
              "70:1680000000|70");
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails WHERE asset_id = ?1", {table}), 0);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM embeddings WHERE asset_id = ?1", {table}), 0);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails WHERE asset_id = ?1", {stool}), 1);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM embeddings WHERE asset_id = ?1", {stool}), 1);
}

// An unreadable root does not fail the call. Each such folder gets its own error item and the scan
// goes on to the next one.
TEST_F(ScannerTest, MissingRootIsReportedWithoutProgressAndKeepsTheFolderCounters) {
    const models::SourceFolder gone = add_library_folder(folder_.path() / "gone");
    const fs::path file_root = folder_.path() / "plain-file";
    write_file(file_root);
    const models::SourceFolder not_a_folder = add_library_folder(file_root);

    const models::IndexingRunState state =
        expect_ok(scan({gone, not_a_folder}, "Balanced"));

    for (std::size_t i = 0; i < 2; ++i) {
        // Only the status may differ from the input, so the label and count known before the scan
        // survive while the root is unavailable.
        models::SourceFolder expected = i == 0 ? gone : not_a_folder;
        expected.status = "error";
        EXPECT_EQ(state.sourceFolders.at(i), expected);
        EXPECT_EQ(text_of("SELECT error_kind || '|' || message || '|' || status || '|' || path "
                          "FROM error_items WHERE library_id = ?1",
                          {expected.id}),
                  "folder_unreadable|folder is not readable|open|" + expected.path);
    }
    // These folders go straight to "error" without a "running" report first, so a listener cannot
    // rely on seeing "running" before every end state.
    EXPECT_EQ(statuses_.reports(),
              (std::vector<StatusReport>{{gone.id, "error", "folder is not readable"},
                                         {not_a_folder.id, "error", "folder is not readable"}}));
    EXPECT_TRUE(progress().empty());
    // The two stored open items, and once more the two problems of this run.
    EXPECT_EQ(state.indexingSummary.errors, 4U);
    EXPECT_EQ(state.indexingSummary.priorityStrategy, "Balanced");
}

// The result has one entry for each folder passed in, in the same order, including those that are
// not scanned.
TEST_F(ScannerTest, UnselectedFolderComesBackUnchangedAndUntouched) {
    const fs::path skipped_root = make_folder("skipped");
    write_file(skipped_root / "x.jpg");
    const fs::path scanned_root = make_folder("scanned");
    write_file(scanned_root / "y.jpg");
    const models::SourceFolder skipped = add_library_folder(skipped_root, /*selected=*/false);
    const models::SourceFolder scanned = add_library_folder(scanned_root);

    const models::IndexingRunState state = scan_ok({skipped, scanned});

    ASSERT_EQ(state.sourceFolders.size(), 2U);
    EXPECT_EQ(state.sourceFolders[0], skipped);
    EXPECT_EQ(state.sourceFolders[1].id, scanned.id);
    EXPECT_EQ(state.sourceFolders[1].sizeLabel, "1 files");
    // The folder does hold an image, so a count of zero shows that it was not read, not that it
    // was empty.
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM asset_locations WHERE library_id = ?1", {skipped.id}), 0);
    for (const StatusReport& report : statuses_.reports()) EXPECT_EQ(report.library_id, scanned.id);
}

// An entry whose name cannot be stored as text is counted and passed over, and the scan still
// takes the other files.
TEST_F(ScannerTest, FileWhoseNameIsNotUtf8CountsAsAReadError) {
    const fs::path root = make_folder("names");
    write_file(root / "fine.jpg");
    // The byte 0xff never occurs in valid UTF-8. A hex escape takes in every hex digit that
    // follows, so it matters that the next character here and in the folder name below is not one.
    write_file(root / "\xff\xfe.jpg");
    make_folder("names/\xff-folder");
    write_file(root / "\xff-folder/inside.jpg");
    const models::SourceFolder folder = add_library_folder(root);

    const models::IndexingRunState state = scan_ok({folder});

    EXPECT_EQ(state.sourceFolders[0].sizeLabel, "1 files");
    EXPECT_EQ(state.sourceFolders[0].status, "error");
    // The two entries are the file and the folder. The folder counts once and is not entered, so
    // inside.jpg adds nothing to the number.
    EXPECT_EQ(text_of("SELECT message FROM error_items WHERE library_id = ?1 AND error_kind = "
                      "'read_error'",
                      {folder.id}),
              "2 entries could not be read");
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM assets"), 1);
}

// Unlike an unreadable folder, a failed write ends the whole call with an error. The libraries
// before it stay committed, and those after it are not started.
TEST_F(ScannerTest, CatalogueFailureStopsTheRunAndKeepsTheLibrariesFinishedBefore) {
    const fs::path good_root = make_folder("good");
    write_file(good_root / "g.jpg");
    const fs::path orphan_root = make_folder("orphan");
    write_file(orphan_root / "o.jpg");
    const fs::path later_root = make_folder("later");
    write_file(later_root / "l.jpg");
    const models::SourceFolder good = add_library_folder(good_root);
    models::SourceFolder orphan = add_library_folder(orphan_root);
    const models::SourceFolder later = add_library_folder(later_root);
    // A library the catalogue does not know: its locations break the declared reference.
    orphan.id = "library-unknown";

    auto state = scan({good, orphan, later});

    ASSERT_FALSE(state.has_value());
    // The text is SQLite's own message, passed on unchanged.
    EXPECT_EQ(state.error(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(current_locations(good.id), 1);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM asset_locations WHERE library_id = ?1", {later.id}), 0);
    // The failing library stops at "running": the error reaches the caller through the return
    // value and not through a status report.
    EXPECT_EQ(statuses_.reports(),
              (std::vector<StatusReport>{{good.id, "running", std::nullopt},
                                         {good.id, "completed", std::nullopt},
                                         {orphan.id, "running", std::nullopt}}));
}

TEST_F(ScannerTest, UnreadableSubfolderCountsAsOneReadErrorAndTheRestIsTaken) {
    const fs::path root = make_folder("locked");
    make_folder("locked/open");
    make_folder("locked/closed");
    write_file(root / "top.jpg");
    write_file(root / "open/visible.jpg");
    write_file(root / "closed/hidden.jpg");
    // This has to come after the files are written, since the folder cannot be filled once its
    // permissions are gone.
    fs::permissions(root / "closed", fs::perms::none);
    const models::SourceFolder folder = add_library_folder(root);

    // The scan runs on a thread for which the permission bits count, as for any user but root.
    std::expected<models::IndexingRunState, std::string> state;
    bool folder_is_unreadable = false;
    (void)test_support::run_where_permissions_apply([&] {
        // The probe runs on the thread that will scan, because whether the permission bits apply
        // depends on the privileges of that thread. If the folder opens all the same, the scan is
        // not run.
        const int probe = ::open((root / "closed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder_is_unreadable = probe < 0;
        if (probe >= 0) ::close(probe);
        if (folder_is_unreadable) state = scan({folder});
    });
    // The permissions are restored before any statement that can leave the test, since both the
    // skip and the assertion return at once and a locked folder would hinder the clean-up.
    fs::permissions(root / "closed", fs::perms::owner_all);
    if (!folder_is_unreadable) {
        GTEST_SKIP() << "this process cannot make a folder unreadable to its own thread";
    }

    // A default-constructed std::expected holds a value, so this check alone would not notice a
    // scan that never ran. The skip above rules that case out.
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->sourceFolders[0].status, "error");
    EXPECT_EQ(state->sourceFolders[0].sizeLabel, "2 files");
    // The count holds only the files taken, top.jpg and visible.jpg. The closed folder appears in
    // the error item and not here.
    EXPECT_EQ(state->sourceFolders[0].discovered, 2U);
    EXPECT_TRUE(asset_at(root / "top.jpg").has_value());
    EXPECT_TRUE(asset_at(root / "open/visible.jpg").has_value());
    EXPECT_FALSE(asset_at(root / "closed/hidden.jpg").has_value());
    EXPECT_EQ(text_of("SELECT error_kind || '|' || message || '|' || path FROM error_items "
                      "WHERE library_id = ?1 AND status = 'open'",
                      {folder.id}),
              "read_error|1 entries could not be read|" + folder.path);
    // The status report carries a general sentence, while the number of unreadable entries is
    // found only in the stored error item.
    EXPECT_EQ(statuses_.reports().back(),
              (StatusReport{folder.id, "error", "scan completed with read errors"}));
    // The final progress event is sent for a library with read errors too.
    EXPECT_EQ(progress(), (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{
                              {2, 2, folder.id}}));
}

// An asset whose last file is gone is marked "missing" and not deleted, so its row is still there
// when the file comes back.
TEST_F(ScannerTest, VanishedFileBecomesMissingAndAReturningOneIsDiscoveredAgain) {
    const fs::path root = make_folder("comings");
    write_file(root / "stays.jpg", 1, 1700000000);
    write_file(root / "leaves.jpg", 2, 1700000000);
    const models::SourceFolder folder = add_library_folder(root);
    scan_ok({folder});
    // The id is fetched while the file still has a current location, as it is needed after the
    // removal to find the asset.
    const std::string leaves = asset_at(root / "leaves.jpg").value();

    fs::remove(root / "leaves.jpg");
    scan_ok({folder});
    EXPECT_EQ(text_of("SELECT status FROM assets WHERE id = ?1", {leaves}), "missing");
    EXPECT_EQ(current_locations(folder.id), 1);

    // The same relative path leads to the same id, so the returning file takes up its old row and
    // the status goes back to "discovered".
    write_file(root / "leaves.jpg", 2, 1700000000);
    scan_ok({folder});
    EXPECT_EQ(asset_at(root / "leaves.jpg"), leaves);
    EXPECT_EQ(text_of("SELECT status FROM assets WHERE id = ?1", {leaves}), "discovered");
}

}  // namespace
}  // namespace quistal::scanner::testing

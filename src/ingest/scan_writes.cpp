/*
 * Turns each scanned file into catalogue rows, deciding first whether it is a known asset, a moved
 * or copied one, or a new one. `create` prepares the statements and loads the keys of the
 * library's known files; `take` then looks the file up, opens the shared batch if needed and
 * writes. The batch outlives single files: the walk commits it by age, by file count, on pause and
 * at the end. A writer keeps a pointer to its batch, so the batch must live longer than the
 * writer.
 */
#include "ingest/scan_writes.h"

#include <utility>

namespace quistal::scanner::detail {
namespace {

constexpr std::string_view kSamePathLookup =
    "SELECT a.id, a.partial_hash FROM assets a "
    "JOIN asset_locations al ON al.asset_id = a.id "
    "WHERE al.library_id = ?1 AND al.path = ?2 LIMIT 1";

// Extensions stored as NULL compare as the empty string. When several assets match, the most
// recently seen one is taken.
constexpr std::string_view kMovedFileLookup =
    "SELECT a.id, a.partial_hash FROM assets a "
    "JOIN asset_locations al ON al.asset_id = a.id "
    "WHERE al.library_id = ?1 AND a.partial_hash = ?2 AND lower(a.file_name) = lower(?3) "
    "AND COALESCE(a.extension, '') = ?4 "
    "ORDER BY a.last_seen_at DESC LIMIT 1";

constexpr std::string_view kDeleteThumbnail = "DELETE FROM thumbnails WHERE asset_id = ?1";

constexpr std::string_view kDeleteEmbeddings = "DELETE FROM embeddings WHERE asset_id = ?1";

// On a known id, `first_seen_at` is left out of the update and so keeps its first value, while the
// status goes back to 'discovered' on each scan.
constexpr std::string_view kAssetUpsert =
    "INSERT INTO assets (id, file_name, extension, mime_type, file_size, modified_at_fs, "
    "partial_hash, first_seen_at, last_seen_at, status) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'), datetime('now'), 'discovered') "
    "ON CONFLICT(id) DO UPDATE SET file_name = excluded.file_name, "
    "extension = excluded.extension, mime_type = excluded.mime_type, "
    "file_size = excluded.file_size, modified_at_fs = excluded.modified_at_fs, "
    "partial_hash = excluded.partial_hash, last_seen_at = datetime('now'), "
    "status = 'discovered'";

// The update does not touch `asset_id`: an existing location row stays with the asset it was first
// linked to.
constexpr std::string_view kLocationUpsert =
    "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, "
    "last_seen_at) VALUES (?1, ?2, ?3, ?4, 1, datetime('now'), datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET path = excluded.path, is_current = 1, "
    "last_seen_at = datetime('now')";

// Must cover whatever kMovedFileLookup can match, with the same joins and the same treatment of a
// NULL extension. A key missing here would make `find_asset` skip a lookup that could succeed.
constexpr std::string_view kMovedFileCandidates =
    "SELECT DISTINCT a.partial_hash, a.file_name, COALESCE(a.extension, '') FROM assets a "
    "JOIN asset_locations al ON al.asset_id = a.id "
    "WHERE al.library_id = ?1 AND a.partial_hash IS NOT NULL";

// What the moved-file lookup compares: the fingerprint, the file name folded as SQLite's built-in
// lower() folds it (ASCII letters only), and the extension. Fingerprints hold exactly one ":",
// extensions none, and the name comes last, so the key is unambiguous.
std::string candidate_key(std::string_view fingerprint, std::string_view file_name,
                          std::string_view extension) {
    std::string key;
    key.reserve(fingerprint.size() + extension.size() + file_name.size() + 2);
    // For example "2048:900", "jpg" and "IMG_1.JPG" give "2048:900:jpg:img_1.jpg".
    key.append(fingerprint).append(":").append(extension).append(":");
    for (const char c : file_name) {
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return key;
}

// Resets a statement when leaving scope, so that a lookup never keeps its read open.
class ResetOnExit {
public:
    explicit ResetOnExit(db::Statement& statement) : statement_(statement) {}
    ~ResetOnExit() { statement_.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    db::Statement& statement_;
};

// Answers the first row, an empty optional when there is none, or the error text. The values are
// held in the FoundAsset before the guard resets the statement.
std::expected<std::optional<FoundAsset>, std::string> lookup(db::Statement& statement,
                                                             std::initializer_list<db::Param> values) {
    ResetOnExit reset(statement);
    if (auto bound = statement.bind_all(values); !bound) return std::unexpected(bound.error());
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<FoundAsset>();
    db::ColumnReader columns(statement);
    FoundAsset found{.id = columns.text(0), .partial_hash = columns.optional_text(1)};
    // The column reads above report their failures here together, so `found` must not be used
    // before this check.
    auto read = columns.finish(std::move(found));
    if (!read) return std::unexpected(read.error());
    return std::optional<FoundAsset>(std::move(*read));
}

std::expected<void, std::string> run(db::Statement& statement,
                                     std::initializer_list<db::Param> values) {
    ResetOnExit reset(statement);
    if (auto bound = statement.bind_all(values); !bound) return bound;
    if (auto done = statement.execute(); !done) return std::unexpected(done.error());
    return {};
}

}  // namespace

// ---- WriteBatch ----

std::expected<void, std::string> WriteBatch::open_for_write() {
    // An open batch is joined, and its opening time stays that of its first file.
    if (transaction_) return {};
    auto begun = db::Transaction::begin(connection_);
    if (!begun) return std::unexpected(begun.error());
    transaction_.emplace(std::move(*begun));
    opened_at_ = std::chrono::steady_clock::now();
    return {};
}

std::expected<void, std::string> WriteBatch::commit() {
    if (!transaction_) return {};
    auto committed = transaction_->commit();
    // Dropped whether or not the commit succeeded, so the next `open_for_write` begins a new
    // transaction instead of joining a finished one.
    transaction_.reset();
    return committed;
}

std::expected<void, std::string> WriteBatch::commit_if_open_for(
    std::chrono::steady_clock::duration age) {
    // Age counts from the start of the transaction, not from the last write, so a steady flow of
    // files cannot put the commit off. `opened_at_` has meaning only while a transaction is held,
    // hence the order of the two tests.
    if (!transaction_ || std::chrono::steady_clock::now() - opened_at_ < age) return {};
    return commit();
}

// ---- LibraryWriter ----

LibraryWriter::LibraryWriter(WriteBatch& batch, db::Statement same_path, db::Statement moved_file,
                             db::Statement delete_thumbnail, db::Statement delete_embeddings,
                             db::Statement asset_upsert, db::Statement location_upsert)
    : batch_(&batch),
      same_path_(std::move(same_path)),
      moved_file_(std::move(moved_file)),
      delete_thumbnail_(std::move(delete_thumbnail)),
      delete_embeddings_(std::move(delete_embeddings)),
      asset_upsert_(std::move(asset_upsert)),
      location_upsert_(std::move(location_upsert)) {}

std::expected<LibraryWriter, std::string> LibraryWriter::create(db::Connection& connection,
                                                                WriteBatch& batch,
                                                                std::string_view library_id) {
    auto same_path = connection.prepare(kSamePathLookup);
    if (!same_path) return std::unexpected(same_path.error());
    auto moved_file = connection.prepare(kMovedFileLookup);
    if (!moved_file) return std::unexpected(moved_file.error());
    auto delete_thumbnail = connection.prepare(kDeleteThumbnail);
    if (!delete_thumbnail) return std::unexpected(delete_thumbnail.error());
    auto delete_embeddings = connection.prepare(kDeleteEmbeddings);
    if (!delete_embeddings) return std::unexpected(delete_embeddings.error());
    auto asset_upsert = connection.prepare(kAssetUpsert);
    if (!asset_upsert) return std::unexpected(asset_upsert.error());
    auto location_upsert = connection.prepare(kLocationUpsert);
    if (!location_upsert) return std::unexpected(location_upsert.error());

    LibraryWriter writer(batch, std::move(*same_path), std::move(*moved_file),
                         std::move(*delete_thumbnail), std::move(*delete_embeddings),
                         std::move(*asset_upsert), std::move(*location_upsert));

    // Needed only while the writer is built, so this statement is not kept as a member.
    auto candidates = connection.prepare(kMovedFileCandidates);
    if (!candidates) return std::unexpected(candidates.error());
    if (auto bound = candidates->bind_all({library_id}); !bound) {
        return std::unexpected(bound.error());
    }
    while (true) {
        auto row = candidates->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto fingerprint = candidates->text(0);
        if (!fingerprint) return std::unexpected(fingerprint.error());
        auto file_name = candidates->text(1);
        if (!file_name) return std::unexpected(file_name.error());
        auto extension = candidates->text(2);
        if (!extension) return std::unexpected(extension.error());
        writer.moved_file_candidates_.insert(candidate_key(*fingerprint, *file_name, *extension));
    }
    return writer;
}

std::expected<std::optional<FoundAsset>, std::string> LibraryWriter::find_asset(
    const TakenFile& file) {
    auto at_path = lookup(same_path_, {file.library_id, file.path_text});
    // Returns on an error as well as on a hit; a known path wins over a fingerprint match
    // elsewhere.
    if (!at_path || *at_path) return at_path;
    // An absent key proves that the lookup would find nothing. A present key proves nothing yet,
    // as keys are never removed, so the query still decides.
    if (!moved_file_candidates_.contains(candidate_key(file.fingerprint, file.file_name, file.extension))) {
        return std::optional<FoundAsset>();
    }
    return lookup(moved_file_, {file.library_id, file.fingerprint, file.file_name, file.extension});
}

std::expected<std::string, std::string> LibraryWriter::take(const TakenFile& file) {
    auto found = find_asset(file);
    if (!found) return std::unexpected(found.error());
    // The id is moved out of `found`; after this only its fingerprint may be read.
    std::string asset_id = *found ? std::move((*found)->id) : file.computed_asset_id;

    // Must stay after `find_asset` and before the first write, as WriteBatch requires.
    if (auto opened = batch_->open_for_write(); !opened) return std::unexpected(opened.error());
    // Content that changed in place makes the old thumbnail and embeddings wrong; without their
    // rows the next passes make them again. The files themselves are left alone.
    if (*found && (*found)->partial_hash && *(*found)->partial_hash != file.fingerprint) {
        // Reached only for an asset found by path, since the moved-file lookup demands an equal
        // fingerprint.
        if (auto done = run(delete_thumbnail_, {asset_id}); !done) {
            return std::unexpected(done.error());
        }
        if (auto done = run(delete_embeddings_, {asset_id}); !done) {
            return std::unexpected(done.error());
        }
    }
    // The asset row goes in before the location row that refers to it. A failure in either leaves
    // the batch open with what was already written, and `scan_library` still tries to commit it.
    if (auto done = run(asset_upsert_, {asset_id, file.file_name, file.extension, file.mime_type,
                                        file.size, file.modified_at_fs, file.fingerprint});
        !done) {
        return std::unexpected(done.error());
    }
    if (auto done = run(location_upsert_,
                        {file.location_id, asset_id, file.library_id, file.path_text});
        !done) {
        return std::unexpected(done.error());
    }
    // Lets a copy met later in the same scan find this asset and share its id, adding only a
    // location of its own.
    moved_file_candidates_.insert(candidate_key(file.fingerprint, file.file_name, file.extension));
    return asset_id;
}

}  // namespace quistal::scanner::detail

// The scanner's catalogue writes for one library: the six statements it prepares once per
// library and reuses for every file, and the batch that groups consecutive files' writes into one
// deferred transaction. Internal to the scanner; used on the scan thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "catalog/sqlite.h"

namespace quistal::scanner::detail {

// An asset found for a file: its id and its stored fingerprint (none when the column is NULL).
struct FoundAsset {
    std::string id;
    std::optional<std::string> partial_hash;
};

// What is written for one file taken.
struct TakenFile {
    std::string library_id;
    std::string path_text;
    std::string file_name;
    std::string extension;
    std::string_view mime_type;
    std::int64_t size = 0;
    std::optional<std::string> modified_at_fs;
    std::string fingerprint;
    std::string computed_asset_id;
    std::string location_id;
};

// Consecutive files' writes in one deferred transaction.
//
// The transaction is begun just before a file's first write, never before its lookups: a
// deferred transaction that has read first cannot wait for the write lock (SQLite answers busy at
// once rather than risk a deadlock), while one whose first statement writes waits through the busy
// timeout like a single statement would. Once the batch has written it holds the write lock, so
// the lookups of the following files inside it need no lock of their own.
class WriteBatch {
public:
    explicit WriteBatch(db::Connection& connection) : connection_(connection) {}

    [[nodiscard]] std::expected<void, std::string> open_for_write();
    // Commits the open batch, if any. A batch that fails to commit is rolled back.
    [[nodiscard]] std::expected<void, std::string> commit();
    // Commits the open batch when it has been open for `age` or longer.
    [[nodiscard]] std::expected<void, std::string> commit_if_open_for(
        std::chrono::steady_clock::duration age);
    [[nodiscard]] bool is_open() const { return transaction_.has_value(); }

private:
    db::Connection& connection_;
    std::optional<db::Transaction> transaction_;
    std::chrono::steady_clock::time_point opened_at_{};
};

// The statements of one library, prepared once and reused for every file; and which
// fingerprints the moved-file lookup can possibly find.
class LibraryWriter {
public:
    [[nodiscard]] static std::expected<LibraryWriter, std::string> create(
        db::Connection& connection, WriteBatch& batch, std::string_view library_id);

    // Writes the file's asset and location rows (reusing the asset found at its path, else one
    // with its fingerprint, name and extension, else a new one) and answers the asset id.
    [[nodiscard]] std::expected<std::string, std::string> take(const TakenFile& file);

private:
    LibraryWriter(WriteBatch& batch, db::Statement same_path, db::Statement moved_file,
                  db::Statement delete_thumbnail, db::Statement delete_embeddings,
                  db::Statement asset_upsert, db::Statement location_upsert);

    [[nodiscard]] std::expected<std::optional<FoundAsset>, std::string> find_asset(
        const TakenFile& file);

    WriteBatch* batch_;
    db::Statement same_path_;
    db::Statement moved_file_;
    db::Statement delete_thumbnail_;
    db::Statement delete_embeddings_;
    db::Statement asset_upsert_;
    db::Statement location_upsert_;
    // Fingerprint, folded file name and extension of every asset with a location in the library,
    // read when the library starts and grown as files are taken. The moved-file lookup cannot
    // match a file whose key is absent, and it reads every location of the catalogue (no index
    // serves it), so it runs only for files whose key is present (moves and copies) instead of for
    // every new file.
    std::unordered_set<std::string> moved_file_candidates_;
};

}  // namespace quistal::scanner::detail

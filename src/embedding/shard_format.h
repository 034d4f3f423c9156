// Shard files: one JSON object {"records":[...]} holding the vector records of one shard.
//
// Written compact, each record's seven keys in the order vectorStoreId, assetId, modelProfileId,
// modelVersion, modality, embeddingDim, vector, with no line break at the end; each vector
// element in the shortest form that reads back as the same 32-bit float. Read back with the keys
// in any order, unknown keys ignored (but still checked to be valid JSON), a key given twice
// rejected, and the array forms accepted: a record as the array of its seven values in key
// order, a shard as an array holding the records array. Reading parses the bytes straight into
// the records, since it is the cost of every search.
//
// Functions work on the calling thread; they do not serialise concurrent writers of one file
// themselves (LocalVectorStore does). A shard is written to a temporary file beside it and
// renamed over it, so a concurrent reader sees the old or the new content, never a part.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/packed_shard.h"
#include "embedding/shard_file_io.h"
#include "embedding/vector_record.h"

namespace quistal::vector_store {

// The key of the records array, and the record keys in file order.
inline constexpr std::string_view kShardRecordsKey = "records";
inline constexpr std::array<std::string_view, 7> kShardRecordKeys = {
    "vectorStoreId", "assetId", "modelProfileId", "modelVersion", "modality", "embeddingDim", "vector"};

// The content of one shard file: its records in file order. An absent file is an empty shard.
struct VectorShard {
    std::vector<VectorRecord> records;

    friend bool operator==(const VectorShard&, const VectorShard&) = default;
};

// An absent file (any path for which the file system reports no status, a dangling link
// included) is an empty shard; otherwise the file is read whole and parsed. Records read back
// are not validated beyond their JSON types; elements beyond the 32-bit float range read as the
// largest float of their sign.
[[nodiscard]] std::expected<VectorShard, std::string> load_shard(const std::filesystem::path& path);

// Receives each record of a shard as it is read. The record is the reader's scratch space: the
// visitor may move from it or only look at it, and it is overwritten by the next record.
using RecordVisitor = std::function<void(VectorRecord&)>;

// Reads the shard at `path` like `load_shard`, but hands each record to `visit` in file order
// instead of keeping them all; a search scores records this way without holding the shard.
// The visitor may have been called for earlier records when a later part of the file fails.
[[nodiscard]] std::expected<void, std::string> read_shard_records(const std::filesystem::path& path,
                                                                  const RecordVisitor& visit);

// Like `read_shard_records`, answering the identity of the version that was read (none for an
// absent file), so that a cache of its content can tell when the file has changed since.
[[nodiscard]] std::expected<std::optional<FileIdentity>, std::string> read_shard_version(
    const std::filesystem::path& path, const RecordVisitor& visit);

// Creates the parent folder with all missing folders above it, then replaces the file with the
// shard's compact JSON (through a temporary file that is flushed and renamed over it). Large
// shards are formatted by several threads, in blocks of records written in order, so the bytes
// are the same as one thread's. (shard_writer.cpp)
// Precondition: every vector element is finite (upsert validates; loading never yields others).
[[nodiscard]] std::expected<void, std::string> write_shard(const std::filesystem::path& path, const VectorShard& shard);
// The same for a packed shard, with the same bytes; answers the identity of the written version.
[[nodiscard]] std::expected<FileIdentity, std::string> write_shard(const std::filesystem::path& path,
                                                                   const PackedShard& shard);

}  // namespace quistal::vector_store

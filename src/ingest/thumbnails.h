// The thumbnail generator: renders a small JPEG preview of every catalogued image that has none
// yet, so that the page can show grids without decoding full-size files.
//
// Thumbnail files: one per asset in the thumbnails folder, named by the asset id with ".jpg",
// 8-bit RGB (a source's alpha channel is dropped, not blended) at JPEG quality 75, scaled with
// the fast resampling to fit in 320 x 320 with the aspect ratio kept (smaller images enlarged),
// pixels used as decoded. Each file is written under a unique temporary name in the same folder
// and renamed into place, so that two renders of one asset (overlapping passes, or one asset at
// two locations) never mix their bytes and the page never loads a half-written file.
//
// A pass loads the work list from the catalogue, deals it round-robin to two to six worker
// threads (never more than there are candidates), collects their results on the caller's thread,
// records them in batches of at least 50 and sends "thumbnail_progress" every 25 results and at
// its end. A single image's failure becomes its error row; only a failure of the pass itself
// (the folder, the catalogue, a worker that crashed) fails it.
//
// Threads: `generate_thumbnail` may run on any thread, several at once. A pass runs on a thread
// of its caller (never the main thread), which it blocks until every worker has been joined; the
// workers share nothing with it but their result channel, and only the caller's thread writes to
// the catalogue and emits. `app` is borrowed for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/thumbnail_jobs.h"
#include "domain/event_emitter.h"
#include "platform/image/rgb_image.h"

namespace quistal::thumbnails {

// The box a thumbnail fits in.
inline constexpr std::uint32_t kThumbnailSide = 320;
// The largest source file rendered; a file of exactly this size is accepted.
inline constexpr std::uint64_t kMaxSourceBytes = 104'857'600;
// Results are written once this many updates are held.
inline constexpr std::size_t kResultBatchSize = 50;
// A progress event goes out each time this many more results have arrived.
inline constexpr std::uint64_t kProgressInterval = 25;
inline constexpr unsigned kMinWorkers = 2;
inline constexpr unsigned kMaxWorkers = 6;

inline constexpr std::string_view kUnsupportedFormat = "unsupported thumbnail format";
inline constexpr std::string_view kSourceTooLarge = "source image is too large for thumbnail generation";
inline constexpr std::string_view kWorkerPanicked = "thumbnail worker panicked";
inline constexpr std::string_view kSpawnFailed = "failed to spawn thread";

// Renders the thumbnail of `source` into `destination`, replacing an existing file, and answers
// its size. Fails with kUnsupportedFormat when the file name's extension (ASCII case ignored) is
// not jpg, jpeg, png, gif, bmp, tif, tiff or webp; with the system's text when the file's
// metadata cannot be read; with kSourceTooLarge above kMaxSourceBytes; otherwise with the text
// of the image layer or of the file write. The format is told by the content, by the extension
// only when the content names none.
[[nodiscard]] std::expected<image::PixelSize, std::string> generate_thumbnail(
    const std::filesystem::path& source, const std::filesystem::path& destination);

// Made and failed thumbnails of one pass.
struct ThumbnailPassCounts {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;

    friend bool operator==(const ThumbnailPassCounts&, const ThumbnailPassCounts&) = default;
};

// The size of a pass's pool: the processors available (2 when unknown) held to 2..6, and never
// more than the candidates.
[[nodiscard]] unsigned thumbnail_worker_count(std::optional<unsigned> processors, std::size_t candidates);

// The processors this process may run on (its CPU affinity), none when it cannot be read.
[[nodiscard]] std::optional<unsigned> available_processors();

// Writes the held results in one transaction when there are any, then empties both lists; on a
// failure keeps them and answers the catalogue's text.
[[nodiscard]] std::expected<void, std::string> flush_thumbnail_results(
    const std::string& sqlite_path, std::vector<db::ThumbnailReadyUpdate>& ready,
    std::vector<db::ThumbnailErrorUpdate>& errors);

// Renders one candidate: the same contract as `generate_thumbnail`.
using RenderThumbnail = std::function<std::expected<image::PixelSize, std::string>(
    const std::filesystem::path& source, const std::filesystem::path& destination)>;

// What a pass takes from its surroundings; the defaults are the real machine.
struct ThumbnailPassEnvironment {
    // The processors that size the pool; none: `available_processors()`.
    std::optional<unsigned> processors{};
    // Called on a worker thread for each candidate; none: `generate_thumbnail`. Must be callable
    // from several threads at once.
    RenderThumbnail render{};
};

// One pass over at most `limit` candidates (none: the catalogue's default of 5000): creates the
// thumbnails folder, renders every candidate into "<asset id>.jpg" there, records each result,
// and answers the counts. With no candidate it emits one "thumbnail_progress" with zeros.
// Fails, without a final event, when the folder cannot be created, the candidates cannot be
// loaded, a batch cannot be written, a worker thread cannot be started (kSpawnFailed) or a worker
// crashed (kWorkerPanicked: an exception escaped its work; the results still held are dropped).
// Batches written before a failure stay written. Anything else thrown on the caller's thread
// (starting a worker, collecting) propagates, but only after every started worker has stopped
// and been joined.
[[nodiscard]] std::expected<ThumbnailPassCounts, std::string> generate_missing_thumbnails(
    const std::string& sqlite_path, const std::filesystem::path& thumbnails_dir,
    std::optional<std::uint64_t> limit, events::EventEmitter& app,
    const ThumbnailPassEnvironment& environment = {});

}  // namespace quistal::thumbnails

/*
 * Reads bytes from a regular file through a buffer, or from memory, behind one interface of read
 * and seek. A file is opened and checked first, and the resulting object owns the descriptor until
 * its destructor closes it. Reads start at a stored position and advance it, while seeking only
 * changes that number. Running out of data is a short or zero count, not an error, and read_fully
 * repeats reads until its span is full or a read gives nothing.
 */
#include "platform/image/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace quistal::image {
namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

}  // namespace

std::expected<std::unique_ptr<BufferedFile>, std::string> BufferedFile::open(
    const std::filesystem::path& path) {
  // Opened without blocking: a FIFO (or a link to one) in place of an image would otherwise hold
  // the caller in open() until some writer appears, which may be never.
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return std::unexpected(os_error_text(errno));
  // Each refusal after the open goes through here so that the descriptor is closed. The reason is
  // built from errno before the call, so close cannot overwrite it.
  const auto fail = [descriptor](std::string reason) {
    ::close(descriptor);
    return std::unexpected(std::move(reason));
  };
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return fail(os_error_text(errno));
  // Only regular files are read: a pipe, socket or device could block or never end.
  if (S_ISDIR(status.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  // Non-blocking mode was needed only for the open; the other status flags are read first and
  // written back unchanged.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
  return std::unique_ptr<BufferedFile>(
      new BufferedFile(descriptor, static_cast<std::uint64_t>(status.st_size)));
}

BufferedFile::BufferedFile(int descriptor, std::uint64_t size)
    : descriptor_(descriptor), size_(size), buffer_(new std::uint8_t[kBufferSize]) {}

BufferedFile::~BufferedFile() { ::close(descriptor_); }

// Uses pread, which leaves the descriptor's own offset alone, so position_ is the only read
// position. Repeats after short counts and signals; a result below out.size() means the end of the
// file was reached.
std::expected<std::size_t, std::string> BufferedFile::read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> out) const {
  std::size_t total = 0;
  while (total < out.size()) {
    const ssize_t count = ::pread(descriptor_, out.data() + total, out.size() - total,
                                  static_cast<off_t>(offset + total));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  return total;
}

std::expected<std::size_t, std::string> BufferedFile::read(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size()) {
    // The buffer holds file bytes from buffer_start_ up to, but not including, buffer_end. Were
    // kBufferSize 100 and bytes 100 to 199 held, a read of 30 at position 190 would copy 10,
    // refill from 200 and copy the other 20.
    const std::uint64_t buffer_end = buffer_start_ + buffer_length_;
    if (position_ >= buffer_start_ && position_ < buffer_end) {
      const std::size_t offset = static_cast<std::size_t>(position_ - buffer_start_);
      const std::size_t count = std::min(out.size() - copied, buffer_length_ - offset);
      std::memcpy(out.data() + copied, buffer_.get() + offset, count);
      copied += count;
      position_ += count;
      continue;
    }
    const std::size_t wanted = out.size() - copied;
    if (wanted >= kBufferSize) {
      // Large reads bypass the buffer rather than being copied through it.
      auto direct = read_at(position_, out.subspan(copied));
      if (!direct) return std::unexpected(direct.error());
      copied += *direct;
      position_ += *direct;
      // read_at has already filled the rest or met the end of the file, so another pass could add
      // nothing. The buffer still describes its old range.
      break;
    }
    auto filled = read_at(position_, std::span(buffer_.get(), kBufferSize));
    if (!filled) return std::unexpected(filled.error());
    buffer_start_ = position_;
    buffer_length_ = *filled;
    if (buffer_length_ == 0) break;
  }
  return copied;
}

// Keeps the buffer, so a seek back into its range is served without a system call. A position past
// the end is accepted here.
std::expected<void, std::string> BufferedFile::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

std::expected<std::size_t, std::string> MemorySource::read(std::span<std::uint8_t> out) {
  // Must come before the subtraction below, which would wrap around for a position past the end.
  if (position_ >= bytes_.size()) return 0;
  const std::size_t count =
      std::min(out.size(), static_cast<std::size_t>(bytes_.size() - position_));
  std::memcpy(out.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

std::expected<void, std::string> MemorySource::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

// A shorter result is still a success, so callers that need the whole span must compare the count
// with its size.
std::expected<std::size_t, std::string> read_fully(ByteSource& source,
                                                   std::span<std::uint8_t> out) {
  std::size_t total = 0;
  while (total < out.size()) {
    auto count = source.read(out.subspan(total));
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    total += *count;
  }
  return total;
}

}  // namespace quistal::image

// Sequential, seekable byte input for the decoders: a buffered file or a span in memory.
//
// A source is used by one thread at a time. BufferedFile owns its descriptor; MemorySource
// only views bytes that the caller keeps alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace quistal::image {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Copies up to out.size() bytes from the current position and advances past them. Answers
  // the count, which is below out.size() only at the end of the input (0 once there).
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(
      std::span<std::uint8_t> out) = 0;
  // Moves the position; a position past the end reads as end of input.
  [[nodiscard]] virtual std::expected<void, std::string> seek(std::uint64_t position) = 0;
  [[nodiscard]] virtual std::uint64_t position() const = 0;
  // Total length, as it was when the source was opened.
  [[nodiscard]] virtual std::uint64_t size() const = 0;
};

class BufferedFile final : public ByteSource {
 public:
  // Opens a regular file for reading, never blocking: a directory fails with the system's
  // "Is a directory", any other file that is not regular (a FIFO, a socket, a device, also
  // through a link) with "not a regular file"; other errors are the operating system's text.
  [[nodiscard]] static std::expected<std::unique_ptr<BufferedFile>, std::string> open(
      const std::filesystem::path& path);
  ~BufferedFile() override;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  std::expected<void, std::string> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return size_; }

 private:
  BufferedFile(int descriptor, std::uint64_t size);
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) const;

  static constexpr std::size_t kBufferSize = 64 * 1024;
  int descriptor_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  // The bytes of [buffer_start_, buffer_start_ + buffer_length_) of the file.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::size_t buffer_length_ = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  std::expected<void, std::string> seek(std::uint64_t position) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// Reads until `out` is full or the input ends; answers the count read.
[[nodiscard]] std::expected<std::size_t, std::string> read_fully(ByteSource& source,
                                                                 std::span<std::uint8_t> out);

}  // namespace quistal::image

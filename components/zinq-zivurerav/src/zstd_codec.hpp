// One zstd frame per block: compression at the store's level with a reused context, and
// decompression into a buffer of exactly the recorded size, so a damaged or hostile frame can
// never make the store allocate more than the block it claims to be. One owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zinq::zivurerav::detail {

class ZstdCodec {
 public:
  ZstdCodec();
  ~ZstdCodec();
  ZstdCodec(const ZstdCodec&) = delete;
  ZstdCodec& operator=(const ZstdCodec&) = delete;

  // Blocks up to this size are first tried at a fast negative level. Most blocks a node hands
  // the store are sealed, so no level shrinks them, and level 3 spends several microseconds a
  // block only to find that out; such a block keeps the trial's frame when it holds the block
  // raw (the same bytes level 3 writes up to here, where neither needs a window field). A
  // block the trial shrinks at all is compressed at the store's level, as if there had been
  // no trial.
  static constexpr std::size_t kTrialMaxBytes = std::size_t{64} << 10;

  // The largest frame compress can make of `data_size` bytes.
  [[nodiscard]] static std::uint64_t max_frame_size(std::uint64_t data_size);

  // Errors carry zstd's own text.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> compress(
      std::span<const std::uint8_t> data);
  // The same frame appended to `out` (left as it was on an error); a buffer reused from call
  // to call spares an allocation per block.
  [[nodiscard]] std::expected<void, std::string> compress_into(std::span<const std::uint8_t> data,
                                                               std::vector<std::uint8_t>& out);
  // Exactly `expected_size` bytes or an error; a frame that holds more or fewer fails.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decompress(
      std::span<const std::uint8_t> frame, std::uint64_t expected_size);

  // How many frames were the trial's, kept because it stored the block raw.
  [[nodiscard]] std::uint64_t trial_frames_kept() const { return trial_frames_kept_; }

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
  std::uint64_t trial_frames_kept_ = 0;
};

}  // namespace zinq::zivurerav::detail

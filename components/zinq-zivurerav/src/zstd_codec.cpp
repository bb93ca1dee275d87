#include "zstd_codec.hpp"

// For the literals' compression mode, which libzstd has held since 1.5.1.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <fmt/format.h>

#include "zinq/zivurerav/pack_entry.hpp"

namespace zinq::zivurerav::detail {

namespace {

// The trial's level: fast enough to cost a small block a fraction of level 3's time, still
// searching enough that plain blocks (text, records) shrink under it and go on to level 3.
constexpr int kTrialLevel = -5;

// Size of a zstd block header, and of the content checksum that ends each frame.
constexpr std::size_t kBlockHeaderBytes = 3;
constexpr std::size_t kChecksumBytes = 4;

// True when `frame` is one last block stored raw: the block's bytes as they are, between the
// frame header and the checksum. Any other frame means the trial found something to gain.
bool holds_block_raw(const std::uint8_t* frame, std::size_t size, std::size_t block_size) {
  const std::size_t header = ZSTD_frameHeaderSize(frame, size);
  if (ZSTD_isError(header)) return false;
  if (size != header + kBlockHeaderBytes + block_size + kChecksumBytes) return false;
  const std::uint8_t first = frame[header];
  const bool last = (first & 1u) != 0;
  const unsigned type = (first >> 1) & 3u;  // 0: raw
  return last && type == 0;
}

}  // namespace

struct ZstdCodec::Contexts {
  ZSTD_CCtx* cctx = make_cctx(kZstdLevel);
  ZSTD_CCtx* trial = make_trial_cctx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();

  // A content checksum, so that a damaged entry fails to decode instead of reading back as
  // other bytes.
  static ZSTD_CCtx* make_cctx(int level) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c) {
      ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
      ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    }
    return c;
  }
  // Negative levels store literals raw by default; a block that shrinks only by its bytes'
  // spread (hex, base64, small integers) would look sealed to the trial. Huffman-coding the
  // literals lets the trial see that such a block shrinks.
  static ZSTD_CCtx* make_trial_cctx() {
    ZSTD_CCtx* c = make_cctx(kTrialLevel);
    if (c) ZSTD_CCtx_setParameter(c, ZSTD_c_literalCompressionMode, ZSTD_ps_enable);
    return c;
  }
  ~Contexts() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeCCtx(trial);
    ZSTD_freeDCtx(dctx);
  }
};

std::uint64_t ZstdCodec::max_frame_size(std::uint64_t data_size) {
  return ZSTD_compressBound(static_cast<std::size_t>(data_size));
}

ZstdCodec::ZstdCodec() : ctx_(std::make_unique<Contexts>()) {}
ZstdCodec::~ZstdCodec() = default;

std::expected<std::vector<std::uint8_t>, std::string> ZstdCodec::compress(
    std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  if (auto made = compress_into(data, out); !made) return std::unexpected(made.error());
  return out;
}

std::expected<void, std::string> ZstdCodec::compress_into(std::span<const std::uint8_t> data,
                                                          std::vector<std::uint8_t>& out) {
  if (!ctx_->cctx || !ctx_->trial) return std::unexpected(std::string("out of memory"));
  const std::size_t start = out.size();
  out.resize(start + ZSTD_compressBound(data.size()));
  std::size_t n = 0;
  if (data.size() <= kTrialMaxBytes) {
    n = ZSTD_compress2(ctx_->trial, out.data() + start, out.size() - start, data.data(),
                       data.size());
    if (!ZSTD_isError(n) && holds_block_raw(out.data() + start, n, data.size())) {
      // Nothing to gain: the frame holds the block raw, as level 3's would.
      out.resize(start + n);
      ++trial_frames_kept_;
      return {};
    }
  }
  n = ZSTD_compress2(ctx_->cctx, out.data() + start, out.size() - start, data.data(), data.size());
  if (ZSTD_isError(n)) {
    out.resize(start);
    return std::unexpected(std::string(ZSTD_getErrorName(n)));
  }
  out.resize(start + n);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> ZstdCodec::decompress(
    std::span<const std::uint8_t> frame, std::uint64_t expected_size) {
  if (!ctx_->dctx) return std::unexpected(std::string("out of memory"));
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    return std::unexpected(std::string("not a zstd frame"));
  }
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != expected_size) {
    return std::unexpected(
        fmt::format("frame holds {} bytes, the record says {}", declared, expected_size));
  }
  std::vector<std::uint8_t> out(expected_size);
  std::size_t n =
      ZSTD_decompressDCtx(ctx_->dctx, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  if (n != expected_size) {
    return std::unexpected(
        fmt::format("frame holds {} bytes, the record says {}", n, expected_size));
  }
  return out;
}

}  // namespace zinq::zivurerav::detail

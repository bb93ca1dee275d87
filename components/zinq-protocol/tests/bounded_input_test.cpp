// Hostile input must not make a reader allocate ahead of the bytes it was given: a frame header
// announcing 16 MiB, a list head declaring billions of elements, a frame of one-byte items that
// each decode to a whole object. The oracle is the heap itself: every allocation of this test
// program goes through the counting operator new below, and each case bounds the peak of live
// bytes while the read runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "counting_heap.hpp"
#include "test_util.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/memory_stream.hpp"
#include "zinq/protocol/wire_schema.hpp"

// The one counting allocator of the test program (declared in counting_heap.hpp): live and
// peak bytes allocated by the current thread while `tracking` is on. Each block carries its
// size in front so that frees are counted too.
namespace counting_heap {
thread_local bool tracking = false;
thread_local std::size_t live = 0;
thread_local std::size_t peak = 0;
}  // namespace counting_heap

namespace {

using counting_heap::live;
using counting_heap::peak;
using counting_heap::tracking;
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) {
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(base) = size;
  if (tracking) {
    live += size;
    peak = std::max(peak, live);
  }
  return base + kHeader;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  const std::size_t size = *reinterpret_cast<std::size_t*>(base);
  if (tracking) live -= std::min(live, size);
  std::free(base);
}

// The peak of live bytes that `body` allocated on this thread.
template <class F>
std::size_t peak_of(F&& body) {
  live = 0;
  peak = 0;
  tracking = true;
  body();
  tracking = false;
  return peak;
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace zinq::protocol {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::vector<std::uint8_t> header_of(std::uint32_t length) {
  auto h = frame_header(length);
  return {h.begin(), h.end()};
}

// A frame that announces `announced` bytes of length, of which `delivered` arrive before the
// sender finishes: the read fails, having held no more than about what arrived.
TEST(BoundedInput, FramePayloadGrowsWithTheBytesThatArrive) {
  struct Case {
    FrameKind kind;
    std::uint32_t announced;
    std::size_t delivered;  // bytes after the header (type byte included for typed frames)
  };
  const Case cases[] = {
      {FrameKind::Typed, MAX_FRAME_SIZE, 1},
      {FrameKind::Typed, MAX_FRAME_SIZE, 1000},
      {FrameKind::Typed, MAX_FRAME_SIZE, 300 * KiB},
      {FrameKind::Raw, MAX_FRAME_SIZE, 0},
      {FrameKind::Raw, MAX_FRAME_SIZE, 5 * MiB},
  };
  for (const Case& c : cases) {
    auto [writer, reader] = make_memory_stream();
    auto bytes = header_of(c.announced);
    std::vector<std::uint8_t> body(c.delivered, 0xF6);
    if (c.kind == FrameKind::Typed && !body.empty()) body[0] = 195;  // TaskEvent
    bytes.insert(bytes.end(), body.begin(), body.end());
    ASSERT_TRUE(send_stream_write_all(writer, bytes));
    ASSERT_TRUE(writer.finish());
    bool failed = false;
    const std::size_t held = peak_of([&] {
      failed = c.kind == FrameKind::Typed ? !read_frame(reader).has_value()
                                          : !read_raw_frame(reader).has_value();
    });
    EXPECT_TRUE(failed) << c.delivered;
    EXPECT_LE(held, 3 * c.delivered + 3 * FRAME_FIRST_CHUNK + 4 * KiB) << c.delivered;
  }
}

// Streams each announcing the largest frame: a decoder offers a first piece, not 16 MiB.
TEST(BoundedInput, ManyAnnouncedFramesHoldOnlyTheirFirstPieces) {
  constexpr int kStreams = 16;
  std::vector<FrameDecoder> decoders(kStreams);
  const auto header = header_of(MAX_FRAME_SIZE);
  std::size_t offered = 0;
  const std::size_t held = peak_of([&] {
    for (auto& d : decoders) {
      ASSERT_EQ(d.feed(header).value(), header.size());
      const std::uint8_t type = 195;
      ASSERT_EQ(d.feed(std::span(&type, 1)).value(), 1u);
      offered += d.next_buffer().size();
    }
  });
  EXPECT_EQ(offered, kStreams * FRAME_FIRST_CHUNK);
  EXPECT_LE(held, kStreams * (FRAME_FIRST_CHUNK + 64));
}

// A large frame still arrives intact, read through the growing buffer and fed in uneven pieces.
TEST(BoundedInput, LargeFrameArrivesWhole) {
  constexpr std::uint32_t kLength = 3 * MiB + 17;
  std::vector<std::uint8_t> payload(kLength - 1);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto bytes = header_of(kLength);
  bytes.push_back(195);
  bytes.insert(bytes.end(), payload.begin(), payload.end());

  auto [writer, reader] = make_memory_stream();
  ASSERT_TRUE(send_stream_write_all(writer, bytes));
  auto frame = read_frame(reader);
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->type, MessageType::TaskEvent);
  EXPECT_TRUE(frame->payload == payload);

  FrameDecoder decoder;
  std::span<const std::uint8_t> rest = bytes;
  for (std::size_t step = 1; !rest.empty(); step = step * 3 + 1) {
    rest = rest.subspan(decoder.feed(rest.first(std::min(step, rest.size()))).value());
  }
  ASSERT_TRUE(decoder.complete());
  EXPECT_TRUE(decoder.take_typed().payload == payload);
}

std::vector<std::uint8_t> head(Major major, std::uint64_t argument) {
  CborWriter w;
  w.head(major, argument);
  return w.take();
}

std::vector<std::uint8_t> repeated(std::vector<std::uint8_t> front, std::uint8_t item,
                                   std::size_t count) {
  front.insert(front.end(), count, item);
  return front;
}

template <class T>
bool decodes(const std::vector<std::uint8_t>& bytes) {
  return decode<T>(bytes).has_value();
}

// Lists and maps whose heads declare more than their bytes hold, or whose one-byte items
// decode to much larger objects. Each read either fails or succeeds as stated, and its peak
// stays within `limit`.
TEST(BoundedInput, DecodedListsStayWithinWhatTheBytesCanHold) {
  using Decode = bool (*)(const std::vector<std::uint8_t>&);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Decode read;
    bool ok;
    std::size_t limit;
  };
  auto with = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::uint8_t> big_text = with(head(Major::Text, 4 * MiB),
                                                  std::vector<std::uint8_t>(4 * MiB, 'x'));
  const Case cases[] = {
      // A declared count far past the input: refused at the head, nothing reserved.
      {"2^32 u64 in 3 bytes", repeated(head(Major::Array, 1ull << 32), 0x01, 3),
       &decodes<std::vector<std::uint64_t>>, false, 4 * KiB},
      {"2^60 texts in 3 bytes", repeated(head(Major::Array, 1ull << 60), 0x60, 3),
       &decodes<std::vector<std::string>>, false, 4 * KiB},
      {"2^32 byte ints in 3 bytes", repeated(head(Major::Array, 1ull << 32), 0x01, 3),
       &decodes<std::vector<std::uint8_t>>, false, 4 * KiB},
      {"2^31 map entries in 4 bytes", repeated(head(Major::Map, 1ull << 31), 0x60, 4),
       &decodes<std::map<std::string, std::uint64_t>>, false, 4 * KiB},
      // A count the bytes could hold, but the first element takes them all: the reserve is
      // bounded by the preallocation cap, not the declared count.
      {"4M texts, one of 4 MiB", with(head(Major::Array, 4 * MiB), big_text),
       &decodes<std::vector<std::string>>, false, 4 * MiB + MAX_PREALLOCATION_BYTES + 64 * KiB},
      // One-byte items that decode to 32-byte strings: the decoded size is capped.
      {"16 MiB of empty texts", repeated(head(Major::Array, MAX_FRAME_SIZE - 8), 0x60,
                                         MAX_FRAME_SIZE - 8),
       &decodes<std::vector<std::string>>, false, MAX_DECODED_BYTES * 3 / 2 + MiB},
      {"16 MiB of bytes as u64", with(head(Major::Bytes, MAX_FRAME_SIZE - 8),
                                      std::vector<std::uint8_t>(MAX_FRAME_SIZE - 8, 7)),
       &decodes<std::vector<std::uint64_t>>, false, MAX_FRAME_SIZE + MiB},
      // Ordinary large lists still decode.
      {"1M small u64", repeated(head(Major::Array, MiB), 0x05, MiB),
       &decodes<std::vector<std::uint64_t>>, true, 3 * 8 * MiB},
      {"100k empty texts", repeated(head(Major::Array, 100'000), 0x60, 100'000),
       &decodes<std::vector<std::string>>, true, 3 * 32 * 100'000},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::size_t held = peak_of([&] { ok = c.read(c.bytes); });
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_LE(held, c.limit) << c.name;
  }
}

TEST(BoundedInput, DecodedSizeCapSaysWhatItRefused) {
  const auto bytes = repeated(head(Major::Array, 100), 0x60, 100);
  CborReader reader(bytes);
  reader.set_decoded_limit(32 * sizeof(std::string));
  std::vector<std::string> out;
  auto r = read_value(reader, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "invalid length " + std::to_string(33 * sizeof(std::string)) + ", expected at most " +
                std::to_string(32 * sizeof(std::string)) + " decoded bytes");
}

}  // namespace
}  // namespace zinq::protocol

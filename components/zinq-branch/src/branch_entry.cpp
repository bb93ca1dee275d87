#include <zinq/branch/branch_entry.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <zinq/core/hex_text.hpp>

namespace zinq::branch {
namespace {

// Fills `out` from the operating system's random source; a process that cannot read it has no
// safe way to make ids at all.
void os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: operating system random source unavailable\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

// The millisecond and counter of the last v7 id this process made. The counter fills the 12
// bits after the version and the 18 bits after the variant; it starts at a random value with
// its top bit clear in each new millisecond and counts up within it.
struct V7State {
  std::mutex mutex;
  std::uint64_t last_ms = 0;  // guarded by mutex
  std::uint32_t counter = 0;  // guarded by mutex; 30 bits
};

V7State& v7_state() {
  static V7State state;
  return state;
}

constexpr std::uint32_t kCounterBits = 30;
constexpr std::uint32_t kCounterMax = (1U << kCounterBits) - 1;

}  // namespace

std::string_view branch_state_name(BranchState state) {
  return wire_variants(state).display_name(static_cast<std::size_t>(state));
}

core::Uuid uuid_v7() {
  std::array<std::uint8_t, 12> random{};
  os_random(random);
  auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  std::uint64_t ms = 0;
  std::uint32_t counter = 0;
  {
    V7State& s = v7_state();
    std::lock_guard lock(s.mutex);
    if (now_ms > s.last_ms) {
      s.last_ms = now_ms;
      s.counter = (static_cast<std::uint32_t>(random[8]) << 24 | random[9] << 16 |
                   random[10] << 8 | random[11]) &
                  (kCounterMax >> 1);
    } else if (s.counter == kCounterMax) {
      // Counter spent (or the clock went back): borrow the next millisecond so order holds.
      ++s.last_ms;
      s.counter = 0;
    } else {
      ++s.counter;
    }
    ms = s.last_ms;
    counter = s.counter;
  }
  core::Uuid u;
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  const std::uint32_t high = counter >> 18;  // 12 bits after the version nibble
  const std::uint32_t low = counter & 0x3FFFF;  // 18 bits after the variant bits
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (high >> 8));
  u.bytes[7] = static_cast<std::uint8_t>(high);
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (low >> 12));
  u.bytes[9] = static_cast<std::uint8_t>(low >> 4);
  u.bytes[10] = static_cast<std::uint8_t>((low & 0xF) << 4 | (random[0] & 0xF));
  for (int i = 11; i < 16; ++i) u.bytes[i] = random[i - 10];
  return u;
}

BranchId new_branch_id() { return BranchId::of(uuid_v7()); }

std::string format_entry_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = static_cast<std::uint32_t>(duration_cast<nanoseconds>(t - secs).count());
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string entry_time_now() { return format_entry_time(std::chrono::system_clock::now()); }

std::optional<Cid> parse_head_text(std::string_view text) {
  if (text.size() != 2 * Cid::kSize) return std::nullopt;
  Cid cid;
  for (std::size_t i = 0; i < Cid::kSize; ++i) {
    int hi = core::hex_digit_value(text[2 * i]);
    int lo = core::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    cid.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return cid;
}

std::optional<Cid> head_cid(const BranchEntry& entry) {
  if (!entry.head) return std::nullopt;
  return parse_head_text(*entry.head);
}

std::string head_text(const Cid& cid) { return blockstore::cid_hex(cid); }

std::string head_debug(const std::optional<Cid>& head) {
  if (!head) return "None";
  return "Some(Cid(" + head_text(*head) + "))";
}

BranchEntry new_branch_entry(std::string id, std::string name, std::optional<std::string> head,
                             std::optional<std::string> parent) {
  BranchEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.head = std::move(head);
  e.parent = std::move(parent);
  e.created_at = entry_time_now();
  e.updated_at = e.created_at;
  return e;
}

std::expected<void, BranchError> seal_branch_entry(BranchEntry& entry) {
  if (entry.state != BranchState::Active) {
    return std::unexpected(BranchError::InvalidTransition{
        std::string(branch_state_name(entry.state)), std::string(branch_state_name(BranchState::Sealed))});
  }
  entry.state = BranchState::Sealed;
  entry.updated_at = entry_time_now();
  return {};
}

}  // namespace zinq::branch

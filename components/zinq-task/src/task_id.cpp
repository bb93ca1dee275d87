/*
 * Converts between the bytes of a task id and its URN text, and holds the small stateless rules
 * for task records. new_task_id, format_task_urn and parse_task_urn all end in the TaskId
 * constructor, which writes the text from the bytes, so the two forms agree. The hash works from
 * the bytes, keyed by a value drawn once per process. transition_allowed is the table that decides
 * which state changes are legal.
 */
#include "zinq/task/task_id.hpp"

#include <chrono>
#include <random>

namespace zinq::task {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReasonPrefix = "expected urn:zinq:task:<hex>";
constexpr std::string_view kReasonDigits = "expected 16 lowercase hex characters after prefix";

// Uppercase digits give -1 like any other stranger, so an id has a single accepted spelling: 'b'
// is 11, 'B' is refused.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

core::NameError invalid(std::string_view text, std::string_view reason) {
  return core::NameError::InvalidFormat{"task_id", std::string(text), reason};
}

// Mixes the id's bytes with a per-process random key, so the tables keyed by task ids do not
// depend on a layout an outsider can predict.
std::uint64_t hash_key() {
  // Drawn on first use and then fixed, because a key that changed would make lookups miss entries
  // already stored.
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd() ^ 0x9e3779b97f4a7c15ULL;
  }();
  return key;
}

}  // namespace

TaskId::TaskId(const Bytes& bytes) : bytes_(bytes) {
  // copy returns the number of characters written, which is where the digits start.
  std::size_t at = TASK_URN_PREFIX.copy(text_.data(), TASK_URN_PREFIX.size());
  for (std::uint8_t b : bytes_) {
    // High half first: the byte 0x3f becomes "3f".
    text_[at++] = kHexDigits[b >> 4];
    text_[at++] = kHexDigits[b & 0xF];
  }
}

TaskId new_task_id() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uint64_t v = rng();
  TaskId::Bytes bytes;
  // Lowest byte first: 0x0102 puts 0x02 in bytes[0] and 0x01 in bytes[1].
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return format_task_urn(bytes);
}

TaskId format_task_urn(const TaskId::Bytes& bytes) { return TaskId(bytes); }

std::expected<TaskId, core::NameError> parse_task_urn(std::string_view text) {
  if (text.size() < TASK_URN_PREFIX.size() || !text.starts_with(TASK_URN_PREFIX)) {
    return std::unexpected(invalid(text, kReasonPrefix));
  }
  // Past this check the digit indexes in the loop below stay inside the text.
  if (text.size() != TASK_URN_LENGTH) return std::unexpected(invalid(text, kReasonDigits));
  TaskId::Bytes bytes;
  std::string_view digits = text.substr(TASK_URN_PREFIX.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(invalid(text, kReasonDigits));
    bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return TaskId(bytes);
}

std::uint64_t now_millis() noexcept {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch counts as 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view task_state_name(TaskState state) noexcept {
  // The state is used as an index, so the name table must follow the order of the enum.
  return wire_variants(TaskState{}).wire[static_cast<std::size_t>(state)];
}

std::string_view progress_unit_name(ProgressUnit unit) noexcept {
  return wire_variants(ProgressUnit{}).wire[static_cast<std::size_t>(unit)];
}

bool transition_allowed(TaskState from, TaskState to) noexcept {
  switch (from) {
    case TaskState::Admitted:
      return to == TaskState::Queued || to == TaskState::Running || to == TaskState::Cancelled;
    // Going back from Queued to Admitted is refused here.
    case TaskState::Queued:
      return to == TaskState::Running || to == TaskState::Cancelled;
    case TaskState::Running:
      return is_end_state(to);
    case TaskState::Done:
    case TaskState::Failed:
    case TaskState::Cancelled:
      return false;
  }
  return false;
}

TaskInfo task_record_new(const TaskId& id, TaskKind kind, TaskOrigin origin,
                         std::uint64_t now_ms) {
  TaskInfo info;
  info.id = id.str();
  info.kind = kind;
  info.status = TaskState::Admitted;
  info.timestamps.created_at = now_ms;
  info.origin = std::move(origin);
  return info;
}

TaskOrigin with_caller(TaskOrigin origin, std::string caller) {
  origin.caller = std::move(caller);
  return origin;
}

const std::string& task_client_key(const TaskOrigin& origin) noexcept {
  // A caller that is present but empty still wins over the entrypoint.
  return origin.caller ? *origin.caller : origin.entrypoint;
}

}  // namespace zinq::task

std::size_t std::hash<zinq::task::TaskId>::operator()(const zinq::task::TaskId& id) const noexcept {
  std::uint64_t v = 0;
  // Packs the bytes in the order new_task_id unpacks them.
  for (std::size_t i = 0; i < id.bytes().size(); ++i) v |= std::uint64_t{id.bytes()[i]} << (8 * i);
  v ^= zinq::task::hash_key();
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  return static_cast<std::size_t>(v);
}

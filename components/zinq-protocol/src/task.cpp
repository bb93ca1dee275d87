/*
 * Writes, reads and prints an activity record as one flat map, in which the event's name and
 * fields stand beside the task id, timestamp and sequence number. Because the keys can arrive in
 * any order, reading first builds a tree of the whole map and splits off the "event" entry. The
 * remaining entries are then decoded twice, once for the common fields and once for the event.
 */
#include "zinq/protocol/records/task.hpp"

namespace zinq::protocol {

namespace {

constexpr auto kEventNames = detail::tag_names<decltype(ActivityEvent::value)>();

// The entries beside the event: read from the same map, the event's own keys skipped.
struct ActivityCommon {
  std::string task_id;
  std::uint64_t timestamp = 0;
  std::uint64_t seq = 0;
  static constexpr auto wire() {
    return record("ActivityRecord", required("task_id", &ActivityCommon::task_id),
                  required("timestamp", &ActivityCommon::timestamp),
                  required("seq", &ActivityCommon::seq));
  }
};

}  // namespace

void WireCodec<ActivityRecord>::write(CborWriter& w, const ActivityRecord& v, WriteStyle) {
  // Indefinite, because the number of entries depends on which event is held and on the fields it
  // writes.
  w.begin_indefinite(Major::Map);
  w.text("task_id");
  w.text(v.task_id);
  std::visit(
      [&]<class A>(const A& alt) {
        constexpr auto schema = A::wire();
        w.text("event");
        w.text(schema.name);
        detail::write_field_entries(w, alt, schema.fields);
      },
      v.event.value);
  w.text("timestamp");
  w.unsigned_int(v.timestamp);
  w.text("seq");
  w.unsigned_int(v.seq);
  w.end_indefinite();
}

Decoded<void> WireCodec<ActivityRecord>::read(CborReader& r, ActivityRecord& out) {
  auto tree = read_value_tree(r);
  if (!tree) return std::unexpected(tree.error());
  auto split = split_tagged(*tree, "event", kEventNames);
  if (!split) return std::unexpected(split.error());
  auto common = decode_buffered<ActivityCommon>(split->rest);
  if (!common) return std::unexpected(common.error());
  // The index found by the split selects which event type the entries are decoded as.
  auto event = detail::decode_alternative<decltype(ActivityEvent::value)>(split->index, split->rest);
  if (!event) return std::unexpected(event.error());
  // `out` is touched only from here on, after both decodes succeeded.
  out.task_id = std::move(common->task_id);
  out.timestamp = common->timestamp;
  out.seq = common->seq;
  out.event.value = std::move(*event);
  return {};
}

void WireCodec<ActivityRecord>::diagnose(std::string& out, const ActivityRecord& v) {
  DiagnosticRecord rec(out, "ActivityRecord");
  rec.field("task_id");
  append_quoted(out, v.task_id);
  rec.field("event");
  std::visit([&](const auto& alt) { append_diagnostic(out, alt); }, v.event.value);
  rec.field("timestamp");
  out += std::to_string(v.timestamp);
  rec.field("seq");
  out += std::to_string(v.seq);
  rec.finish();
}

}  // namespace zinq::protocol

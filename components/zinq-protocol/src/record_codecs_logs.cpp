// The logs protocol's records: their codecs compiled once, here.

#include "zinq/protocol/records/logs.hpp"

#include "zinq/protocol/diagnostic.hpp"

namespace zinq::protocol {

// An entry travels as a two-element array, name first and then value, without field names. read
// depends on this order.
void WireCodec<LogFieldEntry>::write(CborWriter& w, const LogFieldEntry& v, WriteStyle style) {
  w.array_head(2);
  w.text(v.name);
  write_value(w, v.value, style);
}

Decoded<void> WireCodec<LogFieldEntry>::read(CborReader& r, LogFieldEntry& out) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(std::move(head.error()));
  // Exactly two elements with a stated length are accepted. This is why no break has to be
  // consumed after the value.
  if (head->major != Major::Array || head->indefinite() || head->argument != 2) {
    return std::unexpected(RecordError::invalid_type("another item", expecting));
  }
  auto name = r.read_text();
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  // The name is already stored by now, so a failure here leaves out with the new name.
  return read_value(r, out.value);
}

void WireCodec<LogFieldEntry>::diagnose(std::string& out, const LogFieldEntry& v) {
  out += '(';
  append_quoted(out, v.name);
  out += ", ";
  append_diagnostic(out, v.value);
  out += ')';
}

ZINQ_PROTOCOL_INSTANTIATE_CODEC(LogsRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(LogEvent);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(LogEventBatch);

}  // namespace zinq::protocol

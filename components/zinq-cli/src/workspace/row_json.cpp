// The JSON row of one workspace, written by hand: the key order is part of the output, and the
// listing writes many rows.

#include <charconv>

#include "lib/char_slices.hpp"
#include "zinq/cli/workspace_list.hpp"
#include "zinq/protocol/instant.hpp"

namespace zinq::cli {
namespace {

constexpr char kRowHex[] = "0123456789abcdef";

// A JSON string: RFC 8259 escapes with the short forms where there is one, DEL escaped too
// (as jq writes it), and each byte that is not part of well-formed UTF-8 as U+FFFD.
void append_row_string(std::string& out, std::string_view text) {
  out += '"';
  // Bytes that need no change are not copied one by one: run marks where the pending stretch
  // begins, and it is appended whole when an escape or the end of the text is reached.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++pos;
      continue;
    }
    // A length of 0 means no well-formed sequence starts here. The byte then falls through to the
    // escape code and is replaced alone, so the scan resumes at the very next byte.
    if (c >= 0x80) {
      if (const std::size_t len = chars::utf8_sequence_length(text, pos); len != 0) {
        pos += len;
        continue;
      }
    }
    // The pending stretch has to go out before the escape, or the output would lose its order. For
    // a"b this appends a, then the escaped quote, and b follows at the end.
    out.append(text.data() + run, pos - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x80) {
          out += "\xEF\xBF\xBD";
        } else {
          out += "\\u00";
          out += kRowHex[c >> 4];
          out += kRowHex[c & 0xF];
        }
    }
    ++pos;
    run = pos;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes are enough and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_key(std::string& out, std::string_view key_with_colon) {
  // The comma comes first, so this works only after another member has been written. workspace_id
  // opens the object without it, and any optional member can then be left out without a stray
  // comma.
  out += ',';
  out += key_with_colon;
}

// The policy without data is a bare string, the other an object: an idle time of 300 gives
// {"OnDemand":{"idle_ttl":300}}.
void append_retention(std::string& out, const protocol::RetentionPolicy& policy) {
  if (const auto* on_demand = std::get_if<protocol::RetentionPolicy::OnDemand>(&policy.value)) {
    out += "{\"OnDemand\":{\"idle_ttl\":";
    append_number(out, on_demand->idle_ttl);
    out += "}}";
  } else {
    out += "\"AlwaysLoaded\"";
  }
}

void append_instant(std::string& out, protocol::Instant instant) {
  out += '"';
  out += protocol::format_instant(instant);
  out += '"';
}

}  // namespace

// Appends one object to out without clearing it and without a line end, so a caller can build many
// rows in one buffer. Optional members that are unset are left out, not written as null.
void append_workspace_row(std::string& out, const protocol::WorkspaceProfile& p) {
  out += "{\"workspace_id\":";
  append_row_string(out, p.workspace_id.urn());
  append_key(out, "\"name\":");
  append_row_string(out, p.name.str());
  append_key(out, "\"kind\":");
  // The text returned already has its quotes, as with the role and join policy below, so it must
  // not pass through append_row_string.
  out += workspace_kind_json(protocol::to_core(p.kind));
  append_key(out, "\"visibility\":");
  out += p.visibility == protocol::Visibility::Public ? "\"public\"" : "\"private\"";
  if (!p.owner_dids.empty()) {
    append_key(out, "\"owner_dids\":[");
    for (std::size_t i = 0; i < p.owner_dids.size(); ++i) {
      if (i != 0) out += ',';
      append_row_string(out, p.owner_dids[i]);
    }
    out += ']';
  }
  if (p.caller_role) {
    append_key(out, "\"caller_role\":");
    out += member_role_json(*p.caller_role);
  }
  append_key(out, "\"member_count\":");
  append_number(out, p.member_count);
  if (p.join_policy) {
    append_key(out, "\"join_policy\":");
    out += join_policy_json(*p.join_policy);
  }
  if (p.retention_policy) {
    append_key(out, "\"retention_policy\":");
    append_retention(out, *p.retention_policy);
  }
  // Local is expressed by the absence of the key; other sources are written by name.
  if (p.source != protocol::AddrSource::Local) {
    append_key(out, "\"source\":");
    out += '"';
    // The enumerator's number is the index into the wire names, so the two must keep the same
    // order.
    out += protocol::wire_variants(p.source).wire[static_cast<std::size_t>(p.source)];
    out += '"';
  }
  if (p.last_seen) {
    append_key(out, "\"last_seen\":");
    append_instant(out, *p.last_seen);
  }
  if (p.last_verified) {
    append_key(out, "\"last_verified\":");
    append_instant(out, *p.last_verified);
  }
  append_key(out, "\"page_count\":");
  append_number(out, p.page_count);
  append_key(out, "\"branch_count\":");
  append_number(out, p.branch_count);
  append_key(out, "\"mount_count\":");
  append_number(out, p.mount_count);
  append_key(out, "\"is_active\":");
  out += p.is_active ? "true" : "false";
  append_key(out, "\"is_loaded\":");
  out += p.is_loaded ? "true" : "false";
  if (p.parent_id) {
    append_key(out, "\"parent_id\":");
    append_row_string(out, p.parent_id->urn());
  }
  out += '}';
}

std::string workspace_row_serialize(const protocol::WorkspaceProfile& profile) {
  std::string out;
  // Only a starting capacity; a longer row grows the string as usual.
  out.reserve(256);
  append_workspace_row(out, profile);
  return out;
}

}  // namespace zinq::cli

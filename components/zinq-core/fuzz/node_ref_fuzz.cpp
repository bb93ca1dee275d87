// Feeds arbitrary text to parse_node_ref and checks what each form promises: ids round-trip
// through their text, host and port split at the last colon, short ids are four bytes, and
// only did:key or 64-digit texts can fail.

#include <zinq/core/node_ref.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zinq::core::NodeRef;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zinq::core::parse_node_ref(text);
  if (!parsed) {
    check(text.starts_with("did:key:") || text.size() == 64);
    check(parsed.error().kind() == "node_id" && !parsed.error().to_string().empty());
    return 0;
  }
  if (const auto* id = parsed->get_if<NodeRef::Id>()) {
    check(id->id.did().size() == 56 && id->id.did().starts_with("did:key:z6Mk"));
    check(zinq::core::did_to_node_id(id->id.did()).value() == id->id);
    check(zinq::core::parse_node_id_hex(zinq::core::node_id_to_hex(id->id)).value() == id->id);
  } else if (const auto* hp = parsed->get_if<NodeRef::HostPort>()) {
    check(!hp->host.empty() && text.starts_with(hp->host) && text[hp->host.size()] == ':');
  } else if (const auto* named = parsed->get_if<NodeRef::NameWithShortId>()) {
    check(named->short_id.size() == 4 && text.ends_with(named->short_id));
    check(zinq::core::check_name_format(named->name.as_str(), "node").has_value());
  } else if (const auto* name = parsed->get_if<NodeRef::Name>()) {
    check(name->name.as_str() == text);
  } else if (const auto* ticket = parsed->get_if<NodeRef::Ticket>()) {
    check(ticket->text == text && text.starts_with('{'));
  } else if (const auto* other = parsed->get_if<NodeRef::Other>()) {
    check(other->text == text);
  }
  return 0;
}

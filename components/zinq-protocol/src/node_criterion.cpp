// Node query criteria: writer, reader with the `Unknown` catch-all, and matching.

#include "zinq/protocol/records/node_criterion.hpp"

#include <algorithm>

#include "status_fields.hpp"

namespace zinq::protocol {

namespace {

using C = NodeCriterion;
// Position of `Unknown` in the name table and in the variant. It also serves as the length of the
// list of known names in the decoder, so it has to follow when a criterion is inserted before
// `Unknown`.
constexpr std::size_t kUnknown = 13;

Decoded<core::NodeId> read_node_id(CborReader& r) {
  auto text = r.read_text();
  if (!text) return std::unexpected(text.error());
  auto id = core::parse_node_id_text(*text);
  if (!id) return std::unexpected(detail::name_error(id.error()));
  return std::move(*id);
}

// The value of the variant at `index`, which carries one.
Decoded<C> read_content(CborReader& r, std::size_t index) {
  // The case numbers are positions in the variant and must follow its order. The decoder sends
  // only indexes for which `carries_value` is true, so 6, 7, 8 and 12 don't arrive here and
  // `default` serves 11 alone.
  switch (index) {
    case 0: {
      C::HasCapability v;
      if (auto e = read_value(r, v.capability); !e) return std::unexpected(e.error());
      return C{v};
    }
    case 1: {
      auto level = decode_storage_pressure(r);
      if (!level) return std::unexpected(level.error());
      return C{C::MaxStoragePressure{*level}};
    }
    case 2: {
      auto n = r.read_unsigned(64);
      if (!n) return std::unexpected(n.error());
      return C{C::MinPageCount{*n}};
    }
    // Three criteria share plain text as their content. The text is stored as it came, with no
    // check of its form, and the index picks the type to wrap it in.
    case 3:
    case 4:
    case 9: {
      auto text = r.read_text();
      if (!text) return std::unexpected(text.error());
      if (index == 3) return C{C::BinaryVersionPrefix{std::move(*text)}};
      if (index == 4) return C{C::SupportsAlpn{std::move(*text)}};
      return C{C::OwnedBy{std::move(*text)}};
    }
    case 5: {
      auto text = r.read_text();
      if (!text) return std::unexpected(text.error());
      // The text is parsed here, so a malformed id fails the decoding and never becomes a
      // criterion that silently matches nothing.
      auto id = core::parse_workspace_id(*text);
      if (!id) return std::unexpected(detail::name_error(id.error()));
      return C{C::HostsWorkspace{std::move(*id)}};
    }
    case 10: {
      auto text = r.read_text();
      if (!text) return std::unexpected(text.error());
      auto name = core::node_name_from_string(std::move(*text));
      if (!name) return std::unexpected(detail::name_error(name.error()));
      return C{C::HasName{std::move(*name)}};
    }
    default: {
      auto head = r.read_head_skip_tags();
      if (!head) return std::unexpected(head.error());
      if (head->major != Major::Array) {
        return std::unexpected(RecordError::invalid_type(describe_item(*head), "array"));
      }
      // Paired with the `leave` after the loop. The error returns in between skip it, since the
      // whole decoding is given up then.
      if (auto e = r.enter(); !e) return std::unexpected(e.error());
      C::HasAnyNodeId v;
      // The loop has no bound of its own: `has_next` decides from the array head and the number of
      // elements read so far whether another follows. An empty array gives an empty list.
      for (std::uint64_t i = 0;; ++i) {
        auto more = r.has_next(*head, i);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto id = read_node_id(r);
        if (!id) return std::unexpected(id.error());
        v.node_ids.push_back(std::move(*id));
      }
      r.leave();
      return C{std::move(v)};
    }
  }
}

// Decides between the two wire shapes, a bare name or a one-entry map. The writer, the reader and
// the diagnostic text all ask here, so a new criterion without content must be added to this list
// and to `unit_criterion`.
bool carries_value(std::size_t index) {
  return !(index == 6 || index == 7 || index == 8 || index == 12 || index == kUnknown);
}

C unit_criterion(std::size_t index) {
  switch (index) {
    case 6:
      return C{C::IsGateway{}};
    case 7:
      return C{C::IsHost{}};
    case 8:
      return C{C::IsZivurerav{}};
    case 12:
      return C{C::RandomSample{}};
    default:
      return C{C::Unknown{}};
  }
}

bool has_capability(const NodeProfile& p, Capability c) {
  return std::find(p.capabilities.begin(), p.capabilities.end(), c) != p.capabilities.end();
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// Index 7 is written as its name alone, while index 2 with a count of 5 becomes a one-entry map
// from its name to 5. The name is looked up by the variant's index, so table and variant must keep
// the same order.
void encode_node_criterion(CborWriter& w, const NodeCriterion& criterion) {
  const std::size_t index = criterion.value.index();
  const std::string_view name = NODE_CRITERION_NAMES[index];
  if (!carries_value(index)) {
    w.text(name);
    return;
  }
  w.map_head(1);
  w.text(name);
  // Types without a branch write nothing. That suits the unit criteria, which have returned
  // already, but a new criterion with content needs a branch here, or the map head would promise
  // an entry whose value never comes.
  std::visit(
      [&]<class V>(const V& v) {
        if constexpr (std::is_same_v<V, C::HasCapability>) {
          write_value(w, v.capability);
        } else if constexpr (std::is_same_v<V, C::MaxStoragePressure>) {
          encode_storage_pressure(w, v.pressure);
        } else if constexpr (std::is_same_v<V, C::MinPageCount>) {
          w.unsigned_int(v.count);
        } else if constexpr (std::is_same_v<V, C::BinaryVersionPrefix>) {
          w.text(v.prefix);
        } else if constexpr (std::is_same_v<V, C::SupportsAlpn>) {
          w.text(v.alpn);
        } else if constexpr (std::is_same_v<V, C::HostsWorkspace>) {
          w.text(v.workspace_id.urn());
        } else if constexpr (std::is_same_v<V, C::OwnedBy>) {
          w.text(v.did);
        } else if constexpr (std::is_same_v<V, C::HasName>) {
          w.text(v.name.str());
        } else if constexpr (std::is_same_v<V, C::HasAnyNodeId>) {
          w.array_head(v.node_ids.size());
          for (const auto& id : v.node_ids) w.text(id.did());
        }
      },
      criterion.value);
}

Decoded<NodeCriterion> decode_node_criterion(CborReader& r) {
  // The table without "Unknown": that name, like every name outside the table, is the
  // catch-all.
  static constexpr std::span<const std::string_view> kKnown(NODE_CRITERION_NAMES.data(), kUnknown);
  auto head = read_enum_head(r, kKnown, kUnknown);
  if (!head) return std::unexpected(head.error());
  Decoded<NodeCriterion> out;
  if (head->unknown) {
    if (head->has_content) {
      // The content of an unfamiliar criterion is stepped over so that the reader stands at the
      // next item. Name and content are both dropped, so encoding the result again yields plain
      // `Unknown`.
      if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
    }
    out = C{C::Unknown{}};
  } else if (!carries_value(head->index)) {
    if (head->has_content) {
      // A criterion without content may also arrive in map form; its content then has to pass as a
      // unit value.
      if (auto e = detail::read_unit_content(r); !e) return std::unexpected(e.error());
    }
    out = unit_criterion(head->index);
  } else if (!head->has_content) {
    return std::unexpected(RecordError::invalid_type("unit variant", "newtype variant"));
  } else {
    out = read_content(r, head->index);
  }
  // Closes the level that `read_enum_head` opened, once for all successful branches, including
  // those that met a bare name.
  if (out) r.leave();
  return out;
}

bool node_criterion_matches(const NodeCriterion& criterion, const NodeProfile& p) {
  // Null unless the profile's role state is a host; the branches below differ in how they treat
  // that case.
  const auto* host = p.role_state.host();
  return std::visit(
      [&]<class V>(const V& v) -> bool {
        if constexpr (std::is_same_v<V, C::HasCapability>) {
          return has_capability(p, v.capability);
        } else if constexpr (std::is_same_v<V, C::MaxStoragePressure>) {
          // A node without host state reports no storage pressure and passes whatever the maximum
          // is.
          return !host || host->storage_pressure <= v.pressure;
        } else if constexpr (std::is_same_v<V, C::MinPageCount>) {
          // A node without host state counts as holding 0 pages, so it passes a minimum of 0 and
          // fails a minimum of 1.
          return (host ? host->page_count : 0) >= v.count;
        } else if constexpr (std::is_same_v<V, C::BinaryVersionPrefix>) {
          // An empty prefix matches every version.
          return p.binary_version.starts_with(v.prefix);
        } else if constexpr (std::is_same_v<V, C::SupportsAlpn>) {
          return contains(p.supported_alpns, v.alpn);
        } else if constexpr (std::is_same_v<V, C::HostsWorkspace>) {
          // Needs a host that has a workspace assigned; a host without one doesn't match.
          return host && host->host_workspace_id && *host->host_workspace_id == v.workspace_id;
        } else if constexpr (std::is_same_v<V, C::IsGateway>) {
          return p.kind == NodeKind::Gateway;
        } else if constexpr (std::is_same_v<V, C::IsHost>) {
          return p.kind == NodeKind::Host;
        } else if constexpr (std::is_same_v<V, C::IsZivurerav>) {
          return p.kind == NodeKind::Zivurerav;
        } else if constexpr (std::is_same_v<V, C::OwnedBy>) {
          return contains(p.owner_dids, v.did);
        } else if constexpr (std::is_same_v<V, C::HasName>) {
          return p.name == v.name;
        } else if constexpr (std::is_same_v<V, C::HasAnyNodeId>) {
          // An empty id list matches no node.
          return std::find(v.node_ids.begin(), v.node_ids.end(), p.node_id) != v.node_ids.end();
        } else {
          // Neither of these narrows the result here, so a criterion this build doesn't know lets
          // a profile through instead of excluding it.
          return true;  // RandomSample, Unknown
        }
      },
      criterion.value);
}

// Appends the name and, for criteria with content, the value in parentheses; a count of 5 ends in
// `(5)`. As in the writer, a type without a branch would add nothing, here leaving empty
// parentheses.
void WireCodec<NodeCriterion>::diagnose(std::string& out, const NodeCriterion& v) {
  out += NODE_CRITERION_NAMES[v.value.index()];
  if (!carries_value(v.value.index())) return;
  out += '(';
  std::visit(
      [&]<class V>(const V& c) {
        if constexpr (std::is_same_v<V, C::HasCapability>) {
          append_diagnostic(out, c.capability);
        } else if constexpr (std::is_same_v<V, C::MaxStoragePressure>) {
          append_diagnostic(out, c.pressure);
        } else if constexpr (std::is_same_v<V, C::MinPageCount>) {
          out += std::to_string(c.count);
        } else if constexpr (std::is_same_v<V, C::BinaryVersionPrefix>) {
          append_quoted(out, c.prefix);
        } else if constexpr (std::is_same_v<V, C::SupportsAlpn>) {
          append_quoted(out, c.alpn);
        } else if constexpr (std::is_same_v<V, C::HostsWorkspace>) {
          append_quoted(out, c.workspace_id.urn());
        } else if constexpr (std::is_same_v<V, C::OwnedBy>) {
          append_quoted(out, c.did);
        } else if constexpr (std::is_same_v<V, C::HasName>) {
          append_quoted(out, c.name.str());
        } else if constexpr (std::is_same_v<V, C::HasAnyNodeId>) {
          out += '[';
          for (std::size_t i = 0; i < c.node_ids.size(); ++i) {
            if (i) out += ", ";
            append_quoted(out, c.node_ids[i].did());
          }
          out += ']';
        }
      },
      v.value);
  out += ')';
}

}  // namespace zinq::protocol

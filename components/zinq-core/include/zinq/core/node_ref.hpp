// NodeRef: what a command line or a ticket names a node by, and the generator of readable node
// names (an adjective and an animal joined by a hyphen). parse_node_ref decides the form of a
// text in a fixed order of attempts: did:key text, 64 hexadecimal digits, did:key body, ticket
// ("{..."), host:port, name-XXXX (name and short-id start), name, anything else.
// Values are immutable and safe to share.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <zinq/core/name.hpp>
#include <zinq/core/name_error.hpp>
#include <zinq/core/node_id.hpp>

namespace zinq::core {

struct NodeRef {
  struct Id {
    NodeId id;
    friend bool operator==(const Id&, const Id&) = default;
  };
  struct Name {
    NodeName name;
    friend bool operator==(const Name&, const Name&) = default;
  };
  // A name and the first four characters of the node's short id.
  struct NameWithShortId {
    NodeName name;
    std::string short_id;
    friend bool operator==(const NameWithShortId&, const NameWithShortId&) = default;
  };
  struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
  };
  // Connection-ticket text, not validated here.
  struct Ticket {
    std::string text;
    friend bool operator==(const Ticket&, const Ticket&) = default;
  };
  // Text matching none of the forms, kept unchanged.
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };

  using Variant = std::variant<Id, Name, NameWithShortId, HostPort, Ticket, Other>;
  Variant value;

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// Fails only for a text starting "did:key:" or made of 64 hexadecimal digits that is not a
// valid node id (the NameError of did_to_node_id or parse_node_id_hex); every other text gives
// some form, at worst Other.
[[nodiscard]] std::expected<NodeRef, NameError> parse_node_ref(std::string_view text);

// HostPort {"localhost", port}.
[[nodiscard]] NodeRef localhost_address(std::uint16_t port);

// "adjective-animal", drawn uniformly with this thread's random generator; at most 23 bytes.
[[nodiscard]] NodeName generate_node_name();

}  // namespace zinq::core

/*
 * Turns a node's id, name and endpoint address into pretty JSON and back, and keeps that text in
 * one file under the resolved data directory. Saving resolves the path, serializes, then writes
 * atomically, and hands a failure back as text. Loading takes the reverse path but folds a failure
 * into an empty result, so a caller cannot tell a missing ticket from a damaged one except by the
 * log. The overloads without an environment argument read the process environment and forward to
 * the others.
 */
#include "zinq/node_mgmt/default_node.hpp"

#include <span>

#include "endpoint_addr_json_internal.hpp"
#include "zinq/fs/file_ops.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::node_mgmt {
namespace {

using json::Value;

constexpr std::string_view kTarget = "zinq_cli::default_node";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string default_node_ticket_serialize(const DefaultNodeTicket& ticket) {
  Value o = Value::object();
  o.members.emplace_back("node_id", Value::string(ticket.node_id.did()));
  o.members.emplace_back("name", Value::string(ticket.name.str()));
  o.members.emplace_back("endpoint_addr", detail::endpoint_addr_value(ticket.endpoint_addr));
  return json::write(o, true);
}

std::expected<DefaultNodeTicket, std::string> default_node_ticket_deserialize(
    std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  // The pointers returned here aim into `value`, so the parsed tree has to stay alive until the
  // last field has been read.
  auto fields =
      detail::record_fields(*value, {"node_id", "name", "endpoint_addr"}, "struct DefaultNodeTicket");
  if (!fields) return std::unexpected(fields.error());
  const Value& id = *(*fields)[0];
  const Value& name = *(*fields)[1];
  // The type is checked before `text` is used because a JSON number keeps its digits in the same
  // member: without the check, 42 would be read like "42".
  if (id.type != Value::Type::String) return std::unexpected(json::type_error(id, "a node id"));
  if (name.type != Value::Type::String) {
    return std::unexpected(json::type_error(name, "a node name"));
  }
  auto node_id = core::parse_node_id_text(id.text);
  if (!node_id) return std::unexpected(node_id.error().to_string());
  auto node_name = core::node_name_from_text(name.text);
  if (!node_name) return std::unexpected(node_name.error().to_string());
  auto addr = detail::endpoint_addr_from_value(*(*fields)[2]);
  if (!addr) return std::unexpected(addr.error());
  return DefaultNodeTicket{std::move(*node_id), std::move(*node_name), std::move(*addr)};
}

std::expected<std::filesystem::path, std::string> default_node_path(const fs::DirEnvironment& env) {
  auto dir = fs::resolve_data_dir_in(env);
  if (!dir) return std::unexpected("path resolution error: " + dir.error());
  return *dir / kDefaultNodeFileName;
}

std::expected<std::filesystem::path, std::string> default_node_path() {
  return default_node_path(fs::DirEnvironment::from_process());
}

std::expected<void, std::string> save_default_node_ticket(const DefaultNodeTicket& ticket,
                                                          const fs::DirEnvironment& env) {
  auto path = default_node_path(env);
  if (!path) return std::unexpected(path.error());
  const std::string text = default_node_ticket_serialize(ticket);
  // `as_bytes` only views `text`, so the string has to outlive the write; a temporary in its place
  // would have to last through the whole call.
  if (auto written = fs::blocking::fs_write_atomic(*path, as_bytes(text)); !written) {
    return std::unexpected("failed to write " + path->string() + ": " +
                           written.error().to_string());
  }
  return {};
}

std::expected<void, std::string> save_default_node_ticket(const DefaultNodeTicket& ticket) {
  return save_default_node_ticket(ticket, fs::DirEnvironment::from_process());
}

std::optional<DefaultNodeTicket> load_default_node_ticket(const fs::DirEnvironment& env) {
  using telemetry::field;
  auto path = default_node_path(env);
  // A path that cannot be resolved gives an empty result without a warning, unlike the read and
  // decode failures below.
  if (!path) return std::nullopt;
  auto text = fs::blocking::fs_read_to_string(*path);
  if (!text) {
    ZINQ_WARN(kTarget, "ignoring unreadable default node file", field("path", path->string()),
              field("error", text.error().to_string()));
    return std::nullopt;
  }
  // The read has two layers: the outer one holds an I/O error, handled above, and the inner one
  // may be empty although the read succeeded, which counts as no ticket and is not logged.
  if (!text->has_value()) return std::nullopt;
  auto ticket = default_node_ticket_deserialize(**text);
  if (!ticket) {
    ZINQ_WARN(kTarget, "ignoring malformed default node file", field("path", path->string()),
              field("error", ticket.error()));
    return std::nullopt;
  }
  return std::move(*ticket);
}

std::optional<DefaultNodeTicket> load_default_node_ticket() {
  return load_default_node_ticket(fs::DirEnvironment::from_process());
}

}  // namespace zinq::node_mgmt

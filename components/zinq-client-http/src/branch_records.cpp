/*
 * Reads the JSON answers about branches into records and writes the JSON body that asks for a new
 * one. A body is parsed once with a watch for repeated fields, its outer shape is checked, and the
 * fields are then pulled out through `required_text` and `optional_text`. The first problem ends
 * the reading and comes back as a message, which the request functions put behind their own
 * prefix.
 */
#include "zinq/client_http/branch_records.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "zinq/client_quic/json_reading.hpp"
#include "zinq/core/json_string.hpp"

namespace zinq::client_http {

namespace {


// An absent field and a field of the wrong type give different messages. A JSON null counts as the
// wrong type here, unlike in `optional_text`.
std::expected<std::string, std::string> required_text(const nlohmann::json& object,
                                                      const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!found->is_string()) {
    return std::unexpected("invalid type: " + client_quic::json_kind(*found) + ", expected a string");
  }
  return found->get<std::string>();
}

// Absent and null both give an empty optional; a number or another non-string value is still an
// error.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object,
                                                                     const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return std::unexpected("invalid type: " + client_quic::json_kind(*found) + ", expected a string");
  }
  return std::optional<std::string>(found->get<std::string>());
}

std::expected<BranchListEntry, std::string> entry_of(const nlohmann::json& object) {
  // Checked first because `find` on a non-object just gives `end()`, and the message would then
  // blame a missing `id`.
  if (!object.is_object()) {
    return std::unexpected("invalid type: " + client_quic::json_kind(object) +
                           ", expected struct BranchListEntry");
  }
  BranchListEntry entry;
  // The fields are read in a fixed order, so with several bad ones the first in this order is
  // reported. Members not asked for are ignored.
  auto id = required_text(object, "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_text(object, "name");
  if (!name) return std::unexpected(name.error());
  auto head = optional_text(object, "head");
  if (!head) return std::unexpected(head.error());
  auto state = required_text(object, "state");
  if (!state) return std::unexpected(state.error());
  auto created = required_text(object, "created_at");
  if (!created) return std::unexpected(created.error());
  auto parent = optional_text(object, "parent");
  if (!parent) return std::unexpected(parent.error());
  return BranchListEntry{std::move(*id),    std::move(*name),    std::move(*head),
                         std::move(*state), std::move(*created), std::move(*parent)};
}


}  // namespace

std::expected<std::vector<BranchListEntry>, std::string> read_branch_list(std::string_view body) {
  // Depth 2, because the watched fields sit in objects inside the outer array.
  auto doc = client_quic::parse_watched(body, 2, {"id", "name", "head", "state", "created_at", "parent"});
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_array()) {
    return std::unexpected("invalid type: " + client_quic::json_kind(*doc) + ", expected a sequence");
  }
  std::vector<BranchListEntry> entries;
  for (const auto& item : *doc) {
    auto entry = entry_of(item);
    // One bad entry fails the whole list; no partial list is returned. An empty array gives an
    // empty vector and no error.
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<CreateBranchResponse, std::string> read_create_branch_response(
    std::string_view body) {
  // Depth 1 here: the answer is a single object and its fields are its direct members.
  auto doc = client_quic::parse_watched(body, 1, {"id", "name", "head", "parent"});
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object()) {
    return std::unexpected("invalid type: " + client_quic::json_kind(*doc) +
                           ", expected struct CreateBranchResponse");
  }
  auto id = required_text(*doc, "id");
  if (!id) return std::unexpected(id.error());
  auto name = required_text(*doc, "name");
  if (!name) return std::unexpected(name.error());
  auto head = optional_text(*doc, "head");
  if (!head) return std::unexpected(head.error());
  auto parent = optional_text(*doc, "parent");
  if (!parent) return std::unexpected(parent.error());
  return CreateBranchResponse{std::move(*id), std::move(*name), std::move(*head),
                              std::move(*parent)};
}

// With name "dev" and parent "main" this gives {"name":"dev","parent":"main"}, with the parent
// alone {"parent":"main"}, and with neither {}. `core::json_string` supplies the quotes around
// each value, as none are added here.
std::string write_create_branch_request(const CreateBranchRequest& request) {
  // Written by hand so that the keys keep this order.
  std::string out = "{";
  if (request.name) out += "\"name\":" + core::json_string(*request.name);
  if (request.parent) {
    // The comma belongs to the second member and is needed only when the first was written.
    if (request.name) out += ",";
    out += "\"parent\":" + core::json_string(*request.parent);
  }
  out += "}";
  return out;
}

}  // namespace zinq::client_http

#pragma once
// AdminHandler: the node's administration service on "zinq/admin/1". Each bidirectional stream
// carries one AdminRequest frame (type 80) and gets at most one AdminResponse frame (type 81),
// then the node finishes its side. The streams of one connection are served one after another.
//
// Only the node's operator administers it: the request carries no token, so the caller is the
// operator only when its connection's verified peer key is the node's own. Anyone else gets
// {"Error": {"UNAUTHORIZED", "node administration requires the node's operator identity"}} and
// nothing happens.
//
// One stream, in order:
//  - a frame that cannot be read (empty, over 16 MiB, unknown type, I/O) ends the stream with no
//    answer; a frame of another type is answered with a StatementError frame (type 12)
//    {"PROTOCOL_ERROR", "expected AdminRequest, got {type name}"};
//  - an undecodable payload ends the stream with no answer ("failed to decode AdminRequest: {}");
//  - with a task registry, the request is a task of kind "admin" submitted for the caller and
//    moved to running (the registry's answers change nothing);
//  - Destroy: WARN "received DESTROY request — node will self-destruct" {remote}; the task is
//    done; "Accepted" is written, the send side finished, and only then the destroy signal is
//    raised. A failed write leaves the node running.
//  - Rename {name}: "NO_NODE_ID" without an identity; "INVALID_NAME" "invalid node name: {}"
//    when the name is no node name; the identity files are renamed with the name as sent
//    ("IO_ERROR" "failed to rename: {}"); then the host workspace's metadata (a failure is the
//    WARN "failed to rename host workspace metadata" {error}) and the node catalog's update
//    channel (a closed channel drops the message); INFO "node renamed" {name}; the answer is
//    {"Renamed": {"name": the normalised name}}. The task ends done, or failed with the message.
// A stream that ends with an error logs ERROR "admin stream error" {error}; the next stream of
// the connection is served. Its debug form is "AdminHandler { .. }".
// Target: "zinq_network::handler::admin".

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/admin_services.hpp"
#include "zinq/network/network_layer.hpp"
#include "zinq/network/node_operator.hpp"

namespace zinq::task {
class TaskRegistry;
}

namespace zinq::network {

inline constexpr std::string_view ADMIN_ALPN = "zinq/admin/1";
inline constexpr std::string_view ADMIN_HANDLER_TARGET = "zinq_network::handler::admin";

struct AdminServiceConfig {
  core::NodeId operator_key;             // the node's own key
  std::optional<core::NodeId> identity;  // none: Rename answers "NO_NODE_ID"
  DestroySignal destroy_signal;
  std::shared_ptr<task::TaskRegistry> task_registry;
  std::optional<NodeCatalogUpdates> catalog_updates;
  std::shared_ptr<HostWorkspaceRenamer> host_workspace_renamer;
  IdentityFileRenamer rename_identity_files;  // required for Rename with an identity
};

class AdminHandler final : public endpoint::ProtocolHandler {
 public:
  explicit AdminHandler(AdminServiceConfig config);
  ~AdminHandler() override;

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] std::string debug_text() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zinq::network

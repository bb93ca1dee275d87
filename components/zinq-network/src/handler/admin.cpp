/*
 * Serves node administration over a peer connection: a stream carries one AdminRequest frame that
 * either renames the node or asks it to destroy itself. Streams on a connection are served one
 * after another, because the accept loop awaits each to its end. The frame type, the decoding and
 * the operator key are checked before a task is recorded, and the task is ended before the answer
 * is written. A rename changes the identity files first, and only a success goes on to the host
 * workspace and the catalog channel. A destroy is answered, and the send side finished, before the
 * destroy signal is raised.
 */
#include "zinq/network/admin_handler.hpp"

#include <exception>
#include <utility>

#include "handler/request_service.hpp"
#include "zinq/core/name.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/node_identity/rename_async.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/task/registry.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace {

using detail::ServiceOutcome;
using protocol::AdminRequest;
using protocol::AdminResponse;
using protocol::MessageType;
using telemetry::field;

// The id and name are taken by value so that they live in the coroutine frame, but `env` stays a
// reference and must outlive the awaited rename. The error is flattened to text because that is
// the form the renamer callback returns.
asio::awaitable<std::expected<void, std::string>> rename_host_identity_files(
    core::NodeId identity, std::string new_name, node_identity::Env& env) {
  auto renaming =
      node_identity::rename_node_async(std::move(identity), std::move(new_name),
          node_identity::NodeKind::Host, env);
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return std::unexpected(renamed.error().to_string());
  co_return std::expected<void, std::string>();
}

// Built outside the coroutines: g++ 12 destroys the temporaries of a braced initializer inside
// a coroutine twice.
AdminResponse admin_error(std::string_view code, std::string message) {
  return AdminResponse{AdminResponse::Error{std::string(code), std::move(message)}};
}
AdminResponse admin_renamed(std::string name) {
  return AdminResponse{AdminResponse::Renamed{std::move(name)}};
}
AdminResponse admin_accepted() { return AdminResponse{AdminResponse::Accepted{}}; }
// A frame of another type is answered with a StatementError rather than an AdminResponse, naming
// the type that did arrive.
protocol::StatementError wrong_admin_frame(MessageType got) {
  return protocol::StatementError{std::string(detail::kProtocolErrorCode),
                                  "expected AdminRequest, got "
                                      + std::string(protocol::message_type_name(got))};
}
NodeCatalogUpdate node_name_update(std::string name) {
  return NodeCatalogUpdate{NodeCatalogUpdate::NodeName{std::move(name)}};
}

// Sends the single answer of a stream where nothing is left to do afterwards; serve_destroy writes
// its own frame because it still has to raise the signal. `response` is a reference, so the
// caller's local must stay alive until the await ends.
asio::awaitable<ServiceOutcome> write_admin_answer(endpoint::SendStream& send,
    const AdminResponse& response) {
  auto frame = protocol::encode_frame(MessageType::AdminResponse, response);
  if (!frame) co_return std::unexpected(detail::protocol_failure(std::move(frame.error().message)));
  auto writing = detail::write_last_frame(send, *frame);
  co_return co_await std::move(writing);
}

}  // namespace

// The returned callable captures `env` by reference, so the environment must live as long as
// anyone can call the renamer or still awaits a rename it started.
IdentityFileRenamer host_identity_file_renamer(node_identity::Env& env) {
  return [&env](core::NodeId identity, std::string new_name) {
    return rename_host_identity_files(std::move(identity), std::move(new_name), env);
  };
}

// The coroutines below take a shared_ptr to this state, so a stream in progress keeps the
// configuration alive even if the AdminHandler goes away meanwhile.
struct AdminHandler::State {
  AdminServiceConfig config;
};

namespace {

using AdminState = AdminHandler::State;

// Does nothing without a registry. The admission result is discarded, so a refusal by the registry
// does not hold up an administration request, whereas the blob handler answers busy. The two
// nullopt arguments stand where the blob handler passes the caller's DID and the workspace.
asio::awaitable<void> record_task_start(std::shared_ptr<task::TaskRegistry> registry,
    task::TaskId id,
                                        core::NodeId peer) {
  if (!registry) co_return;
  auto begun = detail::begin_task(*registry, id, task::TaskKind::Admin, std::move(peer),
      std::nullopt, std::nullopt);
  detail::TaskAdmission admission = co_await std::move(begun);
  (void)admission;
}

// A `failure` text records the task as failed, nullopt as ended without one. The id must be the
// one given to record_task_start.
asio::awaitable<void> record_task_end(std::shared_ptr<task::TaskRegistry> registry, task::TaskId id,
                                      std::optional<std::string> failure) {
  if (!registry) co_return;
  auto ended = detail::end_task(*registry, id, std::move(failure));
  co_await std::move(ended);
}

// The follow-ups of a rename whose identity files changed: neither turns the answer into an
// error.
asio::awaitable<void> rename_follow_ups(std::shared_ptr<AdminState> s, std::string name) {
  if (s->config.host_workspace_renamer) {
    auto renaming = s->config.host_workspace_renamer->rename_host_workspace(name);
    std::expected<void, std::string> renamed;
    // The renamer can fail by returning an error or by throwing a std::exception while awaited.
    // Both end up in `renamed` and become one warning, so the catalog update below still goes out.
    try {
      renamed = co_await std::move(renaming);
    } catch (const std::exception& e) {
      renamed = std::unexpected(std::string(e.what()));
    }
    if (!renamed) {
      const std::string error = renamed.error();
      ZINQ_WARN(ADMIN_HANDLER_TARGET, "failed to rename host workspace metadata", field("error",
          error));
    }
  }
  if (s->config.catalog_updates) {
    NodeCatalogUpdate update = node_name_update(name);
    auto sending = s->config.catalog_updates->send(std::move(update));
    auto sent = co_await std::move(sending);
    (void)sent;  // a closed channel drops the message
  }
}

// Checks everything it can before a file is touched: a missing identity, a name the parser
// rejects, a missing renamer. Each of these comes back as an AdminResponse::Error and not as a
// stream error, so the client gets an answer and serve_admin_stream can copy the message into the
// task record.
asio::awaitable<AdminResponse> rename_node_named(std::shared_ptr<AdminState> s,
    std::string raw_name) {
  if (!s->config.identity) {
    co_return admin_error("NO_NODE_ID", "node identity not available");
  }
  auto name = core::node_name_from_text(raw_name);
  if (!name) co_return admin_error("INVALID_NAME", "invalid node name: "
      + name.error().to_string());
  // The parsed form goes to the follow-ups, the log and the answer, while the identity file
  // renamer below receives the raw text.
  const std::string normalised = name->str();
  if (!s->config.rename_identity_files) {
    co_return admin_error("IO_ERROR", "failed to rename: node identity files are not available");
  }
  auto renaming = s->config.rename_identity_files(*s->config.identity, std::move(raw_name));
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return admin_error("IO_ERROR", "failed to rename: " + renamed.error());
  // Awaited before the answer, so a client that reads Renamed knows both follow-ups have at least
  // been attempted.
  auto follow_ups = rename_follow_ups(s, normalised);
  co_await std::move(follow_ups);
  ZINQ_INFO(ADMIN_HANDLER_TARGET, "node renamed", field("name", normalised));
  co_return admin_renamed(normalised);
}

// The order of steps matters: the task record is closed, the answer written, the send side
// finished, and the signal raised last. Raised earlier, the signal could bring the node down
// before the client has its acceptance. A failure to encode or write returns before the signal, so
// the node is then not destroyed.
asio::awaitable<ServiceOutcome> serve_destroy(std::shared_ptr<AdminState> s,
    endpoint::SendStream& send,
                                              task::TaskId id, const core::NodeId& peer) {
  {
    const std::string remote = core::node_id_to_hex(peer);
    ZINQ_WARN(ADMIN_HANDLER_TARGET, "received DESTROY request \xE2\x80\x94 node will self-destruct",
              field("remote", remote));
  }
  auto ended = record_task_end(s->config.task_registry, id, std::nullopt);
  co_await std::move(ended);
  const AdminResponse accepted = admin_accepted();
  auto frame = protocol::encode_frame(MessageType::AdminResponse, accepted);
  if (!frame) co_return std::unexpected(detail::protocol_failure(std::move(frame.error().message)));
  auto writing = endpoint::write_frame_bytes(send, *frame);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(detail::protocol_failure(std::move(written.error().message)));
  }
  // Unlike a failed write, a failed finish is ignored and the destroy goes ahead.
  auto finishing = send.finish();
  auto finished = co_await std::move(finishing);
  (void)finished;
  s->config.destroy_signal.request_destroy();
  co_return ServiceOutcome();
}

// A frame that cannot be read or decoded ends the stream with an error and no answer, while a
// well-formed frame of the wrong type and a peer without the operator key are both answered.
// `stream` is held by value so that the halves passed on by reference stay valid.
asio::awaitable<ServiceOutcome> serve_admin_stream(std::shared_ptr<AdminState> s, core::NodeId peer,
                                                   endpoint::BiStream stream) {
  auto reading = endpoint::read_frame(stream.recv);
  auto first = co_await std::move(reading);
  if (!first) co_return std::unexpected(detail::protocol_failure(std::move(first.error().message)));
  if (first->type != MessageType::AdminRequest) {
    const protocol::StatementError wrong = wrong_admin_frame(first->type);
    auto writing = detail::write_statement_error(stream.send, wrong);
    co_return co_await std::move(writing);
  }
  auto request = protocol::decode_admin_request(first->payload);
  if (!request) {
    co_return std::unexpected(
        detail::protocol_failure("failed to decode AdminRequest: " + request.error().to_string()));
  }
  // No token travels here: only the node's own key is its operator.
  if (peer != s->config.operator_key) {
    const std::string remote = core::node_id_to_hex(peer);
    ZINQ_WARN(ADMIN_HANDLER_TARGET, "node administration refused", field("remote", remote));
    const AdminResponse refused = admin_error(kOperatorRequiredCode,
        std::string(kOperatorRequiredMessage));
    auto writing = write_admin_answer(stream.send, refused);
    co_return co_await std::move(writing);
  }

  // Created after the operator check, so refused requests leave no task behind.
  const task::TaskId id = task::new_task_id();
  auto started = record_task_start(s->config.task_registry, id, peer);
  co_await std::move(started);
  if (std::holds_alternative<AdminRequest::Destroy>(request->value)) {
    auto destroying = serve_destroy(s, stream.send, id, peer);
    co_return co_await std::move(destroying);
  }
  // Whatever is not Destroy is taken as Rename here. std::get throws on another alternative, so a
  // new kind of request needs its own branch above this line.
  std::string raw_name = std::get<AdminRequest::Rename>(request->value).new_name;
  auto renaming = rename_node_named(s, std::move(raw_name));
  AdminResponse response = co_await std::move(renaming);
  // An error answer counts as a failed task even though the stream itself is served normally. The
  // text is copied, since `response` is still to be sent.
  std::optional<std::string> failure;
  if (const auto* error = std::get_if<AdminResponse::Error>(&response.value)) failure =
      error->message;
  auto ended = record_task_end(s->config.task_registry, id, std::move(failure));
  co_await std::move(ended);
  auto writing = write_admin_answer(stream.send, response);
  co_return co_await std::move(writing);
}

// Serves the next stream to its end; false when the connection yields no more.
asio::awaitable<bool> serve_next_admin_stream(std::shared_ptr<AdminState> s,
    endpoint::Connection& connection) {
  auto accepting = connection.accept_bi();
  auto stream = co_await std::move(accepting);
  if (!stream) co_return false;
  auto serving = serve_admin_stream(std::move(s), connection.remote_node_id(), std::move(*stream));
  ServiceOutcome outcome = co_await std::move(serving);
  // A failed stream is logged and the result is still true, so one bad stream does not end the
  // connection.
  if (!outcome) {
    const std::string error = outcome.error().to_string();
    ZINQ_ERROR(ADMIN_HANDLER_TARGET, "admin stream error", field("error", error));
  }
  co_return true;
}

}  // namespace

AdminHandler::AdminHandler(AdminServiceConfig config)
    : state_(std::make_shared<State>(State{std::move(config)})) {}

AdminHandler::~AdminHandler() = default;

asio::awaitable<void> AdminHandler::accept(endpoint::Connection connection) {
  // The copy in the coroutine frame keeps the state alive for the whole loop; nothing after this
  // line reads the handler itself.
  const std::shared_ptr<AdminState> s = state_;
  {
    const std::string remote = core::node_id_to_hex(connection.remote_node_id());
    ZINQ_INFO(ADMIN_HANDLER_TARGET, "accepted connection", field("remote", remote),
        field("protocol", ADMIN_ALPN));
  }
  while (co_await serve_next_admin_stream(s, connection)) {
  }
}

std::string AdminHandler::debug_text() const { return handler_debug_text("AdminHandler"); }

}  // namespace zinq::network

/*
 * Endpoint is the public handle on a shared EndpointCore. bind builds the core from an identity,
 * binds its sockets and only then starts receiving. Dialling and waiting for addresses run on the
 * core's strand, while the handlers, the lookup services and the closed flag are guarded by mu.
 * shutdown closes first, then takes the handler tasks and joins them.
 */
#include "zinq/endpoint/endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quic_core.hpp"

namespace zinq::endpoint {

using detail::ConnResult;
using detail::EndpointCore;
using detail::PendingPtr;

std::string EndpointError::to_string() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "discovery setup failed: ") + text;
}

std::string display_endpoint_error(const EndpointError& error) { return error.to_string(); }

std::expected<Endpoint, EndpointError> Endpoint::bind(asio::any_io_executor executor,
                                                      EndpointOptions options) {
  // Without a configured key the identity comes from a fresh random one, so it does not carry over
  // to the next bind.
  const auto seed = options.secret_key.value_or(security::Secret32::random());
  auto identity = detail::TlsIdentity::create(seed, detail::peer_verify_function());
  if (!identity) return std::unexpected(EndpointError{EndpointError::Kind::Bind, identity.error()});
  auto core = std::make_shared<EndpointCore>(std::move(executor), options.transport,
                                             std::move(*identity), options.address_filter);
  auto addrs = options.bind_addrs;
  if (addrs.empty()) {
    // Port 0 lets the system choose. The two sockets are bound separately, so their ports can
    // differ.
    addrs = {SocketAddr(asio::ip::address_v4::any(), 0), SocketAddr(asio::ip::address_v6::any(), 0)};
  }
  for (const auto& addr : addrs) {
    // One failure ends the whole bind, and the sockets bound before it go away with the core.
    if (auto bound = core->bind_socket(addr); !bound) return std::unexpected(bound.error());
  }
  core->start();
  return Endpoint(std::move(core));
}

const core::NodeId& Endpoint::node_id() const { return core_->identity.node_id(); }

std::vector<SocketAddr> Endpoint::bound_addrs() const { return core_->bound; }

std::string Endpoint::format_bound_addrs() const {
  std::string out;
  for (const auto& a : core_->bound) {
    if (!out.empty()) out += ", ";
    out += to_string(TransportAddr(a));
  }
  return out;
}

EndpointAddr Endpoint::addr() const { return EndpointAddr{node_id(), core_->current_addrs()}; }

void Endpoint::register_handler(const std::string& alpn, std::shared_ptr<ProtocolHandler> handler) {
  std::lock_guard lock(core_->mu);
  // A second handler for the same alpn replaces the first; connections already being served keep
  // the one they started with. While the map is empty the core accepts no new connections.
  core_->handlers[alpn] = std::move(handler);
}

asio::awaitable<std::expected<Connection, ConnectionError>> Endpoint::connect(EndpointAddr addr,
                                                                              std::string alpn) {
  // Only socket addresses are dialled, in their listed order. With none, the dial ends in
  // NoAddress, or in EndpointClosed once the endpoint is stopping.
  auto direct = addr.direct_addresses();
  return detail::run_on_strand<ConnResult>(
      core_->strand,
      [core = core_, direct = std::move(direct), id = addr.id,
       alpn = std::move(alpn)](PendingPtr<ConnResult> p) mutable {
        core->dial(direct, id, alpn, std::move(p));
      },
      [] { return ConnResult(std::unexpected(ConnectionError{ConnectionError::Kind::Failed, 0,
                                                             "operation cancelled"})); });
}

asio::awaitable<std::expected<Connection, ConnectionError>> Endpoint::connect_node(
    core::NodeId id, std::string alpn) {
  EndpointAddr target{id, {}};
  if (auto known = core_->book.get(id)) target = *known;
  // A book entry that holds only relay or custom addresses still sends us to the lookups. If they
  // find nothing either, target keeps that entry and connect reports the failure.
  if (target.direct_addresses().empty()) {
    // lookups() returns a copy, so mu is not held across the co_await and a service added
    // meanwhile does not disturb the loop.
    for (const auto& lookup : lookups()) {
      auto stream = lookup->resolve(id);
      if (!stream) continue;
      // Just the first item of each stream is considered; if it is missing, an error or without a
      // direct address, the next service is asked.
      auto item = co_await stream->next();
      if (item && *item && !(*item)->addr.direct_addresses().empty()) {
        target = (*item)->addr;
        break;
      }
    }
  }
  co_return co_await connect(std::move(target), std::move(alpn));
}

AddressBook& Endpoint::address_book() const { return core_->book; }

bool Endpoint::add_lookup(std::shared_ptr<AddressLookup> lookup) {
  std::lock_guard lock(core_->mu);
  // close sets the flag under the same lock, so no service can be added once it has returned.
  if (core_->closed) return false;
  core_->lookup_services.push_back(std::move(lookup));
  return true;
}

std::vector<std::shared_ptr<AddressLookup>> Endpoint::lookups() const {
  std::lock_guard lock(core_->mu);
  return core_->lookup_services;
}

asio::awaitable<bool> Endpoint::online() const {
  return detail::run_on_strand<bool>(
      core_->strand,
      [core = core_](PendingPtr<bool> p) {
        // Stopping comes first because close completes the waiters once; one queued after that
        // would be left waiting.
        if (core->stopping) {
          p->complete(false);
        } else if (!core->current_addrs().empty()) {
          p->complete(true);
        } else {
          core->online_waiters.push_back(std::move(p));
        }
      },
      [] { return false; });
}

asio::any_io_executor Endpoint::executor() const { return core_->executor; }

bool Endpoint::is_closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

void Endpoint::close() { core_->close(); }

asio::awaitable<void> Endpoint::shutdown() {
  // This must precede taking the tasks: dispatch checks closed under mu before it adds one, so
  // none can join the list after it is moved out.
  close();
  std::vector<runtime::JoinHandle<void>> tasks;
  // Handlers that dial peers hold the endpoint; letting them go here breaks that cycle.
  decltype(core_->handlers) handlers;
  {
    std::lock_guard lock(core_->mu);
    tasks = std::move(core_->handler_tasks);
    // A moved-from vector need not be empty. Clearing it means a second shutdown finds nothing to
    // join.
    core_->handler_tasks.clear();
    handlers = std::move(core_->handlers);
    core_->handlers.clear();
  }
  // Joined without the lock, since a task may need mu to finish.
  for (auto& t : tasks) (void)co_await t.join();
}

}  // namespace zinq::endpoint

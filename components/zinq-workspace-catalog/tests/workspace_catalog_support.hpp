/*
 * Turns small numbers into repeatable node and workspace ids, which feed the profile and hosting
 * records a test stores. A Harness supplies the options a catalog is opened with, tying it to the
 * harness's executor and clock. Tests then pass the catalog's coroutines to run(), which blocks
 * until each finishes.
 */
#pragma once
// Workspace catalogs on a single-threaded runtime with a UTC clock the test sets, and the
// small records the tests build.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include <zinq/runtime/runtime.hpp>
#include <zinq/security/curve25519.hpp>
#include <zinq/workspace_catalog/start.hpp>

namespace zinq::workspace_catalog::test {

// The seed is n repeated 32 times, so equal n gives the same id in every run.
inline core::NodeId node(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  auto key =
      security::ed25519_public_key(security::Secret32(std::span<const std::uint8_t, 32>(seed)));
  return core::node_id_from_bytes(key).value();
}

// "urn:zinq:workspace:00000000-0000-4000-8000-0000000000NN".
inline core::WorkspaceId ws(unsigned n, const char* kind = "workspace") {
  char text[80];
  // Digits are decimal: ws(42) ends in 000000000042, not 00000000002a.
  std::snprintf(text, sizeof text, "urn:zinq:%s:00000000-0000-4000-8000-%012u", kind, n);
  return core::parse_workspace_id(text).value();
}

inline protocol::WorkspaceProfile profile(const core::WorkspaceId& id, const char* name = "ws") {
  protocol::WorkspaceProfile p;
  p.workspace_id = id;
  p.name = core::workspace_name_from_text(name).value();
  return p;
}

inline protocol::WorkspaceHosting hosting(const core::WorkspaceId& id, const core::NodeId& host,
                                          bool loaded = false) {
  protocol::WorkspaceHosting h;
  h.workspace_id = id;
  h.node_id = host;
  h.is_loaded = loaded;
  return h;
}

inline const protocol::Instant kNoon =
    protocol::parse_instant("2026-12-17T12:00:00Z").value();

struct Harness {
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::current_thread();
  std::shared_ptr<protocol::Instant> now = std::make_shared<protocol::Instant>(kNoon);

  WorkspaceCatalogOptions options(std::size_t max_peer_profiles = kMaxPeerProfiles) const {
    WorkspaceCatalogOptions o;
    o.executor = rt->executor();
    // The closure shares the Instant, so assigning *now moves the time for catalogs already open.
    auto clock = now;
    o.clock = [clock] { return *clock; };
    o.max_peer_profiles = max_peer_profiles;
    return o;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // A T that is itself an expected comes back with its error intact; value() unwraps only
    // block_on's result.
    return rt->block_on(std::move(task)).value();
  }
  // ASSERT_TRUE needs a void function, and its failure returns from run(), not from the calling
  // test.
  void run(asio::awaitable<void> task) { ASSERT_TRUE(rt->block_on(std::move(task))); }
};

}  // namespace zinq::workspace_catalog::test

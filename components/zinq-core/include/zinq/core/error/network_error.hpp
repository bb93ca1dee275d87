// NetworkError: errors of fetching blocks from peers, peer connections and the replication queues.
// A plain value; it joins the Network category of SystemError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <zinq/core/error_category.hpp>

namespace zinq::core {

struct NetworkError {
  static constexpr ErrorCategory kCategory = ErrorCategory::Network;

  // "fetch timed out for CID {} after {} ms"
  struct FetchTimeout {
    using Owner = NetworkError;
    std::string cid;
    std::uint64_t timeout_ms = 0;
    bool operator==(const FetchTimeout&) const = default;
  };

  // "fetch retries exhausted for CID {} after {} attempts: {}"
  struct FetchRetriesExhausted {
    using Owner = NetworkError;
    std::string cid;
    std::uint64_t retries = 0;
    std::string reason;
    bool operator==(const FetchRetriesExhausted&) const = default;
  };

  // "CID verification failed: expected {}, got {}"
  struct CidVerificationFailed {
    using Owner = NetworkError;
    std::string expected;
    std::string actual;
    bool operator==(const CidVerificationFailed&) const = default;
  };

  // "endpoint error: {}"
  struct Endpoint {
    using Owner = NetworkError;
    std::string detail;
    bool operator==(const Endpoint&) const = default;
  };

  // "peer connection error: {}"
  struct PeerConnection {
    using Owner = NetworkError;
    std::string detail;
    bool operator==(const PeerConnection&) const = default;
  };

  // "protocol error: {}"
  struct Protocol {
    using Owner = NetworkError;
    std::string detail;
    bool operator==(const Protocol&) const = default;
  };

  // "branch error: {}"
  struct Branch {
    using Owner = NetworkError;
    std::string detail;
    bool operator==(const Branch&) const = default;
  };

  // "delegation error: {}"
  struct Delegation {
    using Owner = NetworkError;
    std::string detail;
    bool operator==(const Delegation&) const = default;
  };

  // "peer query error: {}"
  struct PeerQuery {
    using Owner = NetworkError;
    std::string detail;
    bool operator==(const PeerQuery&) const = default;
  };

  // "peer discovery error: {}"
  struct PeerDiscovery {
    using Owner = NetworkError;
    std::string detail;
    bool operator==(const PeerDiscovery&) const = default;
  };

  // "replication backpressure: commit queue has {}/{} entries and is at high-water mark"
  struct ReplicationBackpressure {
    using Owner = NetworkError;
    std::uint64_t depth = 0;
    std::uint64_t max = 0;
    bool operator==(const ReplicationBackpressure&) const = default;
  };

  // "finalize queue backpressure: queue has {}/{} waiting entries and is full"
  struct FinalizeQueueBackpressure {
    using Owner = NetworkError;
    std::uint64_t depth = 0;
    std::uint64_t max = 0;
    bool operator==(const FinalizeQueueBackpressure&) const = default;
  };

  using Variant = std::variant<FetchTimeout, FetchRetriesExhausted, CidVerificationFailed, Endpoint,
                               PeerConnection, Protocol, Branch, Delegation, PeerQuery,
                               PeerDiscovery, ReplicationBackpressure, FinalizeQueueBackpressure>;

  template <class V>
  requires detail::IsAlternative<V, Variant>::value NetworkError(V&& v)
      : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Variant value;

  // The display text.
  [[nodiscard]] std::string to_string() const;
  // Variant name and fields, for logs and test failures.
  [[nodiscard]] std::string debug_string() const;

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const NetworkError&) const = default;
};

}  // namespace zinq::core

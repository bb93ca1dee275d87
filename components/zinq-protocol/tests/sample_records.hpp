#pragma once
// Records of the kinds the protocol carries, declared the way later records are: the fixtures
// of the codec tests, the fuzzers and the benchmarks. Where the protocol has a real record of
// a kind (the admin and wallet requests, the hosting record, the workspace kinds), the tests
// use that record.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/record.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/hosting.hpp"

namespace zinq::protocol::sample {

using protocol::AdminRequest;
using protocol::WalletOperation;
using protocol::WorkspaceHosting;
using protocol::WorkspaceKind;

// code and message, both required.
struct StatementError {
  friend bool operator==(const StatementError&, const StatementError&) = default;
  std::string code;
  std::string message;

  static constexpr auto wire() {
    return record("StatementError", required("code", &StatementError::code),
                  required("message", &StatementError::message));
  }
};

enum class GspOperation : std::uint8_t { Get, Head, Put, Post, Delete };
constexpr auto wire_variants(GspOperation) {
  return variant_table("GspOperation", "Get", "Head", "Put", "Post", "Delete");
}

// A record with one field of every kind.
struct Everything {
  friend bool operator==(const Everything&, const Everything&) = default;
  bool flag = false;
  std::uint8_t small = 0;
  std::uint32_t medium = 0;
  std::uint64_t large = 0;
  std::int64_t signed_value = 0;
  double ratio = 0;
  std::string text;
  std::vector<std::uint8_t> blob;
  std::vector<std::uint8_t> custody_bytes;
  std::array<std::uint8_t, 32> cid{};
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::map<std::string, std::uint64_t> counters;
  GspOperation operation = GspOperation::Get;
  std::vector<WorkspaceHosting> hosts;
  std::string branch = "main";

  static constexpr auto wire() {
    using E = Everything;
    return record("Everything", required("flag", &E::flag), required("small", &E::small),
                  required("medium", &E::medium), required("large", &E::large),
                  required("signed_value", &E::signed_value), required("ratio", &E::ratio),
                  required("text", &E::text), required("blob", &E::blob),
                  required("custody_bytes", &E::custody_bytes).int_array(),
                  required("cid", &E::cid), optional("note", &E::note).omit_when_absent(),
                  defaulted("tags", &E::tags).omit_when_empty(),
                  defaulted("counters", &E::counters), required("operation", &E::operation),
                  defaulted("hosts", &E::hosts), defaulted("branch", &E::branch));
  }
};

// Newtype variants and a catch-all.
struct Criterion {
  friend bool operator==(const Criterion&, const Criterion&) = default;
  struct HasKind {
    friend bool operator==(const HasKind&, const HasKind&) = default;
    // No default member initializers in alternatives nested in their enumeration: the
    // enumeration's default constructor needs them before the enclosing struct is complete.
    WorkspaceKind kind;
    static constexpr auto wire() { return newtype_variant("HasKind", &HasKind::kind); }
  };
  struct NamePrefix {
    friend bool operator==(const NamePrefix&, const NamePrefix&) = default;
    std::string prefix;
    static constexpr auto wire() { return newtype_variant("NamePrefix", &NamePrefix::prefix); }
  };
  struct IsPublic {
    friend bool operator==(const IsPublic&, const IsPublic&) = default;
    static constexpr auto wire() { return unit_variant("IsPublic"); }
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
    static constexpr auto wire() { return unit_variant("Unknown"); }
  };
  std::variant<HasKind, NamePrefix, IsPublic, Unknown> value;

  static constexpr auto wire() {
    return enumeration("WorkspaceCriterion", &Criterion::value).catch_all("Unknown");
  }
};

struct CriteriaRequest {
  friend bool operator==(const CriteriaRequest&, const CriteriaRequest&) = default;
  std::vector<Criterion> criteria;
  static constexpr auto wire() {
    return record("CriteriaRequest",
                  defaulted("criteria", &CriteriaRequest::criteria).omit_when_empty());
  }
};

// The custody request as the node writes it: byte data as integer arrays.
struct CustodyOperation {
  friend bool operator==(const CustodyOperation&, const CustodyOperation&) = default;
  struct Get {
    friend bool operator==(const Get&, const Get&) = default;
    std::vector<std::uint8_t> cid;
    std::string workspace_id;
    static constexpr auto wire() {
      return struct_variant("Get", required("cid", &Get::cid).int_array(),
                            required("workspace_id", &Get::workspace_id));
    }
  };
  struct Offer {
    friend bool operator==(const Offer&, const Offer&) = default;
    static constexpr auto wire() { return unit_variant("Offer"); }
  };
  std::variant<Get, Offer> value;
  static constexpr auto wire() { return enumeration("CustodyOperation", &CustodyOperation::value); }
};

struct CustodyRequest {
  friend bool operator==(const CustodyRequest&, const CustodyRequest&) = default;
  CustodyOperation operation;
  static constexpr auto wire() {
    return record("CustodyRequest", required("operation", &CustodyRequest::operation));
  }
};

struct Heartbeat {
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  static constexpr auto wire() { return unit_record("Heartbeat"); }
};

}  // namespace zinq::protocol::sample

#pragma once
// The requests a client sends to a node's admin service and wallet handler, and the admin
// service's answer, each the whole payload of one typed frame.
//
// Neither record says who sends it. The services that act on them take the caller from the
// session or the verified peer of the connection and authorise it there (node administration
// needs the node's own operator identity); nothing in these records identifies a caller.

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// Admin request: "Destroy", or {"Rename": {"new_name": name}} (also {"Rename": [name]}).
struct AdminRequest {
  struct Destroy {
    friend bool operator==(const Destroy&, const Destroy&) = default;
    static constexpr auto wire() { return unit_variant("Destroy"); }
  };
  // The name as received; the admin service makes a node name of it.
  struct Rename {
    std::string new_name;
    friend bool operator==(const Rename&, const Rename&) = default;
    static constexpr auto wire() {
      return struct_variant("Rename", required("new_name", &Rename::new_name));
    }
  };

  std::variant<Destroy, Rename> value;

  friend bool operator==(const AdminRequest&, const AdminRequest&) = default;
  static constexpr auto wire() { return enumeration("AdminRequest", &AdminRequest::value); }
};

// Admin answer: "Accepted" (a destroy request was taken), {"Renamed": {"name": node name}} or
// {"Error": {"code", "message"}}.
struct AdminResponse {
  struct Accepted {
    friend bool operator==(const Accepted&, const Accepted&) = default;
    static constexpr auto wire() { return unit_variant("Accepted"); }
  };
  // The node's new name as the node made it (normalised).
  struct Renamed {
    std::string name;
    friend bool operator==(const Renamed&, const Renamed&) = default;
    static constexpr auto wire() { return struct_variant("Renamed", required("name",
        &Renamed::name)); }
  };
  struct Error {
    std::string code;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
    static constexpr auto wire() {
      return struct_variant("Error", required("code", &Error::code), required("message",
          &Error::message));
    }
  };

  std::variant<Accepted, Renamed, Error> value;

  friend bool operator==(const AdminResponse&, const AdminResponse&) = default;
  static constexpr auto wire() { return enumeration("AdminResponse", &AdminResponse::value); }
};

// What a wallet request asks for: {"Create": {"name"}}, {"Import": {"mnemonic", "name"}} or
// "Show". The array forms [name] and [mnemonic, name] are read too, the name then present
// (null when there is none).
struct WalletOperation {
  struct Create {
    std::optional<std::string> name;
    friend bool operator==(const Create&, const Create&) = default;
    static constexpr auto wire() { return struct_variant("Create", optional("name", &Create::name)); }
  };
  // `mnemonic` is the wallet's recovery phrase: a secret. Diagnostic texts leave it out; no
  // caller may put it into a log or a message.
  struct Import {
    std::string mnemonic;
    std::optional<std::string> name;
    friend bool operator==(const Import&, const Import&) = default;
    static constexpr auto wire() {
      return struct_variant("Import", required("mnemonic", &Import::mnemonic).secret(),
                            optional("name", &Import::name));
    }
  };
  struct Show {
    friend bool operator==(const Show&, const Show&) = default;
    static constexpr auto wire() { return unit_variant("Show"); }
  };

  std::variant<Create, Import, Show> value;

  friend bool operator==(const WalletOperation&, const WalletOperation&) = default;
  static constexpr auto wire() { return enumeration("WalletOperation", &WalletOperation::value); }
};

// Wallet request: {"operation", "session_token"}, the token written as null when absent.
// The wallet handler resolves the caller from the session token, never from the operation.
// The token is a credential: diagnostic texts leave it out like the mnemonic.
struct WalletRequest {
  WalletOperation operation;
  std::optional<std::string> session_token;

  friend bool operator==(const WalletRequest&, const WalletRequest&) = default;
  static constexpr auto wire() {
    return record("WalletRequest", required("operation", &WalletRequest::operation),
                  optional("session_token", &WalletRequest::session_token).secret());
  }
};

[[nodiscard]] inline Decoded<AdminRequest> decode_admin_request(
    std::span<const std::uint8_t> payload) {
  return decode<AdminRequest>(payload);
}
[[nodiscard]] inline Decoded<AdminResponse> decode_admin_response(
    std::span<const std::uint8_t> payload) {
  return decode<AdminResponse>(payload);
}
[[nodiscard]] inline Decoded<WalletRequest> decode_wallet_request(
    std::span<const std::uint8_t> payload) {
  return decode<WalletRequest>(payload);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(AdminRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(AdminResponse);
ZINQ_PROTOCOL_EXTERN_CODEC(WalletOperation);
ZINQ_PROTOCOL_EXTERN_CODEC(WalletRequest);

}  // namespace zinq::protocol

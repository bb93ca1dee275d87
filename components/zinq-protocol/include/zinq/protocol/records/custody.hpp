#pragma once
// The custody protocol's two records, one definition for the node, the command-line client
// and the custody service: `CustodyRequest` (one `CustodyOperation`) and `CustodyResponse`.
// Each travels alone in one typed frame on its own bidirectional stream, the request as type
// CustodyRequest, the answer as type CustodyResponse.
//
// Byte sequences (`cid`, `data`) are written as arrays of unsigned integers, one per byte, and
// read from such an array or from a byte string. A content id must be 32 bytes: any other
// length is refused at decode ("invalid length {}, expected 32 bytes"), so that no store ever
// keys a block by a cut or padded id.
//
// The records say nothing about who sends them. The custody service decides from the QUIC
// connection's verified peer whether it serves the caller; `wallet_did` is what the caller
// claims and is not proof of anything.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/replication.hpp"
#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

// The alternatives of `CustodyOperation`, also reachable as CustodyOperation::Put and so on.
namespace custody_op {

struct Put {
  Cid cid{};
  std::vector<std::uint8_t> data;
  core::WorkspaceId workspace_id = unset_workspace_id();
  std::string wallet_did;
  friend bool operator==(const Put&, const Put&) = default;
  static constexpr auto wire() {
    return struct_variant("Put", required("cid", &Put::cid).int_array(),
                          required("data", &Put::data).int_array(),
                          required("workspace_id", &Put::workspace_id),
                          required("wallet_did", &Put::wallet_did));
  }
};
struct Get {
  Cid cid{};
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Get&, const Get&) = default;
  static constexpr auto wire() {
    return struct_variant("Get", required("cid", &Get::cid).int_array(),
                          required("workspace_id", &Get::workspace_id));
  }
};
struct Has {
  Cid cid{};
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const Has&, const Has&) = default;
  static constexpr auto wire() {
    return struct_variant("Has", required("cid", &Has::cid).int_array(),
                          required("workspace_id", &Has::workspace_id));
  }
};
struct DropWorkspace {
  core::WorkspaceId workspace_id = unset_workspace_id();
  friend bool operator==(const DropWorkspace&, const DropWorkspace&) = default;
  static constexpr auto wire() {
    return struct_variant("DropWorkspace",
                          required("workspace_id", &DropWorkspace::workspace_id));
  }
};
struct Pin {
  Cid cid{};
  std::string wallet_did;
  std::uint64_t duration_secs = 0;
  friend bool operator==(const Pin&, const Pin&) = default;
  static constexpr auto wire() {
    return struct_variant("Pin", required("cid", &Pin::cid).int_array(),
                          required("wallet_did", &Pin::wallet_did),
                          required("duration_secs", &Pin::duration_secs));
  }
};
struct Unpin {
  Cid cid{};
  friend bool operator==(const Unpin&, const Unpin&) = default;
  static constexpr auto wire() {
    return struct_variant("Unpin", required("cid", &Unpin::cid).int_array());
  }
};
struct Usage {
  std::string wallet_did;
  friend bool operator==(const Usage&, const Usage&) = default;
  static constexpr auto wire() {
    return struct_variant("Usage", required("wallet_did", &Usage::wallet_did));
  }
};
struct Offer {
  friend bool operator==(const Offer&, const Offer&) = default;
  static constexpr auto wire() { return unit_variant("Offer"); }
};

}  // namespace custody_op

struct CustodyOperation {
  using Put = custody_op::Put;
  using Get = custody_op::Get;
  using Has = custody_op::Has;
  using DropWorkspace = custody_op::DropWorkspace;
  using Pin = custody_op::Pin;
  using Unpin = custody_op::Unpin;
  using Usage = custody_op::Usage;
  using Offer = custody_op::Offer;

  std::variant<Put, Get, Has, DropWorkspace, Pin, Unpin, Usage, Offer> value;

  friend bool operator==(const CustodyOperation&, const CustodyOperation&) = default;
  static constexpr auto wire() { return enumeration("CustodyOperation", &CustodyOperation::value); }
};

// {"operation": CustodyOperation}.
struct CustodyRequest {
  CustodyOperation operation;

  friend bool operator==(const CustodyRequest&, const CustodyRequest&) = default;
  static constexpr auto wire() {
    return record("CustodyRequest", required("operation", &CustodyRequest::operation));
  }
};

// The alternatives of `CustodyResponse`, also reachable as CustodyResponse::PutOk and so on.
namespace custody_answer {

struct PutOk {
  friend bool operator==(const PutOk&, const PutOk&) = default;
  static constexpr auto wire() { return unit_variant("PutOk"); }
};
struct GetOk {
  std::vector<std::uint8_t> data;
  friend bool operator==(const GetOk&, const GetOk&) = default;
  static constexpr auto wire() {
    return struct_variant("GetOk", required("data", &GetOk::data).int_array());
  }
};
struct HasOk {
  bool exists = false;
  friend bool operator==(const HasOk&, const HasOk&) = default;
  static constexpr auto wire() { return struct_variant("HasOk", required("exists", &HasOk::exists)); }
};
struct DropWorkspaceOk {
  std::uint64_t deleted_count = 0;
  friend bool operator==(const DropWorkspaceOk&, const DropWorkspaceOk&) = default;
  static constexpr auto wire() {
    return struct_variant("DropWorkspaceOk",
                          required("deleted_count", &DropWorkspaceOk::deleted_count));
  }
};
// `expires_at` as `format_pin_expiry` writes it ("+00:00", not "Z").
struct PinOk {
  std::string expires_at;
  friend bool operator==(const PinOk&, const PinOk&) = default;
  static constexpr auto wire() {
    return struct_variant("PinOk", required("expires_at", &PinOk::expires_at));
  }
};
struct UnpinOk {
  friend bool operator==(const UnpinOk&, const UnpinOk&) = default;
  static constexpr auto wire() { return unit_variant("UnpinOk"); }
};
struct UsageReport {
  std::uint64_t block_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t self_custody_blocks = 0;
  std::uint64_t remote_custody_blocks = 0;
  friend bool operator==(const UsageReport&, const UsageReport&) = default;
  static constexpr auto wire() {
    return struct_variant("UsageReport", required("block_count", &UsageReport::block_count),
                          required("total_bytes", &UsageReport::total_bytes),
                          required("self_custody_blocks", &UsageReport::self_custody_blocks),
                          required("remote_custody_blocks", &UsageReport::remote_custody_blocks));
  }
};
struct OfferResponse {
  std::uint64_t available_bytes = 0;
  std::uint64_t price_per_gib_month = 0;
  std::uint64_t max_pin_duration_secs = 0;
  friend bool operator==(const OfferResponse&, const OfferResponse&) = default;
  static constexpr auto wire() {
    return struct_variant(
        "OfferResponse", required("available_bytes", &OfferResponse::available_bytes),
        required("price_per_gib_month", &OfferResponse::price_per_gib_month),
        required("max_pin_duration_secs", &OfferResponse::max_pin_duration_secs));
  }
};
// `code` is one of the texts below; `message` explains it.
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto wire() {
    return struct_variant("Error", required("code", &Error::code),
                          required("message", &Error::message));
  }
};

}  // namespace custody_answer

struct CustodyResponse {
  using PutOk = custody_answer::PutOk;
  using GetOk = custody_answer::GetOk;
  using HasOk = custody_answer::HasOk;
  using DropWorkspaceOk = custody_answer::DropWorkspaceOk;
  using PinOk = custody_answer::PinOk;
  using UnpinOk = custody_answer::UnpinOk;
  using UsageReport = custody_answer::UsageReport;
  using OfferResponse = custody_answer::OfferResponse;
  using Error = custody_answer::Error;

  std::variant<PutOk, GetOk, HasOk, DropWorkspaceOk, PinOk, UnpinOk, UsageReport, OfferResponse,
               Error>
      value;

  friend bool operator==(const CustodyResponse&, const CustodyResponse&) = default;
  static constexpr auto wire() { return enumeration("CustodyResponse", &CustodyResponse::value); }
};

// The codes of an `Error` answer.
namespace custody_error_code {
inline constexpr std::string_view kProtocolError = "PROTOCOL_ERROR";
inline constexpr std::string_view kBlockTooLarge = "BLOCK_TOO_LARGE";
inline constexpr std::string_view kPutFailed = "PUT_FAILED";
inline constexpr std::string_view kBlockNotFound = "BLOCK_NOT_FOUND";
inline constexpr std::string_view kGetFailed = "GET_FAILED";
inline constexpr std::string_view kDropFailed = "DROP_FAILED";
inline constexpr std::string_view kPinFailed = "PIN_FAILED";
inline constexpr std::string_view kUnpinFailed = "UNPIN_FAILED";
inline constexpr std::string_view kUsageFailed = "USAGE_FAILED";
inline constexpr std::string_view kOfferFailed = "OFFER_FAILED";
}  // namespace custody_error_code

// The ALPN of the custody protocol; its trailing "1" is the protocol version.
inline constexpr std::string_view CUSTODY_ALPN = "zinq/custody/1";

// The request as one whole typed frame of type CustodyRequest, built in one buffer of exactly
// its final size; "CBOR encode error: {}" when the payload does not fit a frame length.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError> encode_custody_request_frame(
    const CustodyRequest& request);
// The answer as one whole typed frame of type CustodyResponse.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtocolError>
encode_custody_response_frame(const CustodyResponse& response);

[[nodiscard]] inline Decoded<CustodyRequest> decode_custody_request(
    std::span<const std::uint8_t> payload) {
  return decode<CustodyRequest>(payload);
}
[[nodiscard]] inline Decoded<CustodyResponse> decode_custody_response(
    std::span<const std::uint8_t> payload) {
  return decode<CustodyResponse>(payload);
}

// The end of a pin as `PinOk.expires_at` carries it: RFC 3339 in UTC with the offset written
// "+00:00" and a fraction of a second only when it is not zero (3, 6 or 9 digits):
// "2026-12-17T11:13:56+00:00", "2026-12-17T11:13:56.120+00:00".
[[nodiscard]] std::string format_pin_expiry(
    std::chrono::sys_time<std::chrono::nanoseconds> instant);

// The name of the operation as the node's messages use it ("Get", "Put", ...).
[[nodiscard]] std::string_view custody_operation_name(const CustodyOperation& operation);

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(CustodyRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(CustodyResponse);

}  // namespace zinq::protocol

#pragma once
// The blob protocol ("zinq/blob/1"): `BlobRequest` (frame type 120), then for a put one raw
// frame holding the whole blob; `BlobResponse` (frame type 121), then for a successful get one
// raw frame holding the whole blob.
//
// An operation is a one-entry map from "Get" or "Put" to its fields, given as a map or as an
// array in declaration order (null standing for an absent value). `Put` holds its fields in
// the order content_type, filename, workspace_id, which matters for the array form. `Get`'s
// `workspace_id` names the workspace whose blob the caller asks for; it comes last and may be
// left out of the array form, which keeps the three-element form readable. Writers give
// every `Put` field and `Get`'s cid, filename and content_type (null when absent) and leave
// `Get`'s `workspace_id` and the request's `session_token` out when there is none.
//
// The answer's variant bodies leave an absent value out with its key: `GetOk` has 3 or 4
// entries, `PutOk` 2 to 4.
//
// The session token is a credential: diagnostic texts leave it out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

namespace blob_op {

struct Get {
  std::string cid;  // any text decodes; the executor refuses what is no content id
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::optional<core::WorkspaceId> workspace_id;
  friend bool operator==(const Get&, const Get&) = default;
  static constexpr auto wire() {
    return struct_variant("Get", required("cid", &Get::cid), optional("filename", &Get::filename),
                          optional("content_type", &Get::content_type),
                          defaulted("workspace_id", &Get::workspace_id).omit_when_default());
  }
};

struct Put {
  std::optional<std::string> content_type;
  std::optional<std::string> filename;
  std::optional<core::WorkspaceId> workspace_id;
  friend bool operator==(const Put&, const Put&) = default;
  static constexpr auto wire() {
    return struct_variant("Put", optional("content_type", &Put::content_type),
                          optional("filename", &Put::filename),
                          optional("workspace_id", &Put::workspace_id));
  }
};

}  // namespace blob_op

struct BlobOperation {
  using Get = blob_op::Get;
  using Put = blob_op::Put;

  std::variant<Get, Put> value;

  friend bool operator==(const BlobOperation&, const BlobOperation&) = default;
  static constexpr auto wire() { return enumeration("BlobOperation", &BlobOperation::value); }
};

// {"version", "operation", "session_token"?}.
struct BlobRequest {
  std::uint32_t version = 1;
  BlobOperation operation;
  std::optional<std::string> session_token;

  friend bool operator==(const BlobRequest&, const BlobRequest&) = default;
  static constexpr auto wire() {
    return record("BlobRequest", required("version", &BlobRequest::version),
                  required("operation", &BlobRequest::operation),
                  optional("session_token", &BlobRequest::session_token).omit_when_absent().secret());
  }
};

namespace blob_answer {

struct GetOk {
  std::string cid;  // the request's cid exactly as received
  std::uint64_t size = 0;
  std::string content_type;
  std::optional<std::string> filename;
  friend bool operator==(const GetOk&, const GetOk&) = default;
  static constexpr auto wire() {
    return struct_variant("GetOk", required("cid", &GetOk::cid), required("size", &GetOk::size),
                          required("content_type", &GetOk::content_type),
                          optional("filename", &GetOk::filename).omit_when_absent());
  }
};

struct PutOk {
  std::string cid;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> filename;
  friend bool operator==(const PutOk&, const PutOk&) = default;
  static constexpr auto wire() {
    return struct_variant("PutOk", required("cid", &PutOk::cid), required("size", &PutOk::size),
                          optional("content_type", &PutOk::content_type).omit_when_absent(),
                          optional("filename", &PutOk::filename).omit_when_absent());
  }
};

struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto wire() {
    return struct_variant("Error", required("code", &Error::code), required("message", &Error::message));
  }
};

}  // namespace blob_answer

struct BlobResult {
  using GetOk = blob_answer::GetOk;
  using PutOk = blob_answer::PutOk;
  using Error = blob_answer::Error;

  std::variant<GetOk, PutOk, Error> value;

  friend bool operator==(const BlobResult&, const BlobResult&) = default;
  static constexpr auto wire() { return enumeration("BlobResult", &BlobResult::value); }
};

// {"version", "result"}: the request's version, 1 in the answer to a frame of another type.
struct BlobResponse {
  std::uint32_t version = 1;
  BlobResult result;

  friend bool operator==(const BlobResponse&, const BlobResponse&) = default;
  static constexpr auto wire() {
    return record("BlobResponse", required("version", &BlobResponse::version),
                  required("result", &BlobResponse::result));
  }
};

[[nodiscard]] inline Decoded<BlobRequest> decode_blob_request(std::span<const std::uint8_t> payload) {
  return decode<BlobRequest>(payload);
}
[[nodiscard]] inline Decoded<BlobResponse> decode_blob_response(std::span<const std::uint8_t> payload) {
  return decode<BlobResponse>(payload);
}

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(BlobOperation);
ZINQ_PROTOCOL_EXTERN_CODEC(BlobRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(BlobResult);
ZINQ_PROTOCOL_EXTERN_CODEC(BlobResponse);

}  // namespace zinq::protocol

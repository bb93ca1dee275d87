// The request records of the query, graph-store and transaction services: their codecs are
// instantiated here once, so that the services include only the declarations.

#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/protocol/records/transaction.hpp"

namespace zinq::protocol {

std::vector<std::uint8_t> encode_statement_request(const StatementRequest& request) {
  return encode(request);
}
Decoded<StatementRequest> decode_statement_request(std::span<const std::uint8_t> payload) {
  return decode<StatementRequest>(payload);
}
std::string statement_request_text(const StatementRequest& request) {
  return diagnostic_text(request);
}

std::vector<std::uint8_t> encode_graph_store_request(const GraphStoreRequest& request) {
  return encode(request);
}
Decoded<GraphStoreRequest> decode_graph_store_request(std::span<const std::uint8_t> payload) {
  return decode<GraphStoreRequest>(payload);
}
std::string graph_store_request_text(const GraphStoreRequest& request) {
  return diagnostic_text(request);
}

std::vector<std::uint8_t> encode_transaction_request(const TransactionRequest& request) {
  return encode(request);
}
Decoded<TransactionRequest> decode_transaction_request(std::span<const std::uint8_t> payload) {
  return decode<TransactionRequest>(payload);
}
std::string transaction_request_text(const TransactionRequest& request) {
  return diagnostic_text(request);
}

}  // namespace zinq::protocol

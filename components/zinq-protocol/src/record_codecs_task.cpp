// The task protocol and the statement, graph-store and transaction records with their responses: their codecs compiled once, here. Every other file includes the record headers,
// which declare these instantiations extern.

#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/results.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/protocol/records/graph_store.hpp"
#include "zinq/protocol/records/transaction.hpp"

namespace zinq::protocol {

ZINQ_PROTOCOL_INSTANTIATE_CODEC(TaskOperation);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(TaskRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(TaskResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(TaskEvent);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(ActivityRecord);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(StatementResultBatch);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(FormattedResultChunk);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(BranchMgmtResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(TransactionResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(WalletResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(GraphStoreResponse);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(TraceContext);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(StatementRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(GraphStoreRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(TransactionOperation);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(TransactionRequest);

}  // namespace zinq::protocol

// Display and debug texts of the category errors of SystemError.

#include <zinq/core/error/custody_error.hpp>
#include <zinq/core/error/discovery_error.hpp>
#include <zinq/core/error/neo4j_csv_error.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/error/security_error.hpp>
#include <zinq/core/error/task_error.hpp>
#include <zinq/core/error/wallet_store_error.hpp>

#include <string>

#include <zinq/core/name_error.hpp>

namespace zinq::core {
namespace {

// Turns a list of lambdas into a single function object whose overloads std::visit chooses between
// by the type of the held alternative. The order of the lambdas in a visit does not matter,
// because each takes a different type. The unnamed namespace keeps this template local to this
// source file, so it cannot clash with a helper of the same name elsewhere.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base classes from the lambdas passed in braces. Each base is then initialised from
// its own lambda, as Overloaded is an aggregate and needs no constructor.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// SecurityError

std::string SecurityError::to_string() const {
  // Builds the message from fixed lead words plus the stored text, unquoted. An alternative added
  // to the variant needs a lambda both here and in debug_string, or the std::visit calls stop
  // compiling. A valueless variant makes std::visit throw std::bad_variant_access.
  return std::visit(Overloaded{[](const Encryption& e) -> std::string {
                                 return std::string("encryption error: ") + e.detail;
                               },
                               [](const Decryption& e) -> std::string {
                                 return std::string("decryption error: ") + e.detail;
                               },
                               [](const InvalidDid& e) -> std::string {
                                 return std::string("invalid DID: ") + e.detail;
                               },
                               [](const InvalidNodeId& e) -> std::string {
                                 return std::string("invalid node ID: ") + e.detail;
                               },
                               [](const InvalidWorkspaceId& e) -> std::string {
                                 return std::string("invalid workspace ID: ") + e.detail;
                               },
                               [](const SignatureVerification& e) -> std::string {
                                 return std::string("signature verification failed: ") + e.detail;
                               },
                               [](const KeyDerivation& e) -> std::string {
                                 return std::string("key derivation error: ") + e.detail;
                               },
                               [](const InvalidMembershipTransition& e) -> std::string {
                                 // Both states are plain text, so their order matters: from a and
                                 // to b give "invalid membership transition from a to b".
                                 return std::string("invalid membership transition from ") +
                                        e.from + " to " + e.to;
                               },
                               [](const MemberNotFound& e) -> std::string {
                                 return std::string("member not found: ") + e.detail;
                               },
                               [](const Bootstrap& e) -> std::string {
                                 return std::string("bootstrap error: ") + e.detail;
                               },
                               [](const KeyExchange& e) -> std::string {
                                 return std::string("key exchange error: ") + e.detail;
                               },
                               [](const WorkspaceNotFound& e) -> std::string {
                                 return std::string("workspace not found: ") + e.detail;
                               },
                               [](const NoActiveWorkspace&) -> std::string {
                                 // No field is read for this case, so the text cannot say which
                                 // workspace was wanted. WorkspaceNotFound above is the case that
                                 // carries a detail.
                                 return std::string("no active workspace");
                               },
                               [](const IdentityNotInitialized&) -> std::string {
                                 // This is the counterpart of IdentityAlreadyExists further down:
                                 // one reports an identity that is absent, the other one that is
                                 // already there. Neither carries data, so both texts are fixed.
                                 return std::string("identity not initialized");
                               },
                               [](const InvalidWorkspaceRef& e) -> std::string {
                                 return std::string("invalid workspace ref: ") + e.detail;
                               },
                               [](const DuplicateWorkspaceName& e) -> std::string {
                                 // The detail completes the sentence as the clashing name: with
                                 // detail w the text is "workspace name already exists: w".
                                 return std::string("workspace name already exists: ") + e.detail;
                               },
                               [](const InvalidMnemonic& e) -> std::string {
                                 return std::string("invalid mnemonic: ") + e.detail;
                               },
                               [](const IdentityAlreadyExists&) -> std::string {
                                 return std::string("identity already exists");
                               },
                               [](const AuthorizationDenied& e) -> std::string {
                                 // Action comes first, then the role it needs: action a and role r
                                 // give "authorization denied: a requires role r". The role the
                                 // caller actually holds is not part of the message.
                                 return std::string("authorization denied: ") + e.action +
                                        " requires role " + e.role;
                               }},
                    value);
}

std::string SecurityError::debug_string() const {
  // The layout depends on the fields. A lone detail is put in parentheses without a label, two
  // fields get braces and labels, and a case without data is just its name. Strings go through
  // quote_text in each layout.
  return std::visit(
      Overloaded{
          [](const Encryption& e) -> std::string {
            // WalletStoreError also has an Encryption case, but writes it with braces and a detail
            // label, so the two debug texts differ even for the same detail.
            return std::string("Encryption(") + quote_text(e.detail) + ")";
          },
          [](const Decryption& e) -> std::string {
            return std::string("Decryption(") + quote_text(e.detail) + ")";
          },
          [](const InvalidDid& e) -> std::string {
            return std::string("InvalidDid(") + quote_text(e.detail) + ")";
          },
          [](const InvalidNodeId& e) -> std::string {
            return std::string("InvalidNodeId(") + quote_text(e.detail) + ")";
          },
          [](const InvalidWorkspaceId& e) -> std::string {
            return std::string("InvalidWorkspaceId(") + quote_text(e.detail) + ")";
          },
          [](const SignatureVerification& e) -> std::string {
            return std::string("SignatureVerification(") + quote_text(e.detail) + ")";
          },
          [](const KeyDerivation& e) -> std::string {
            return std::string("KeyDerivation(") + quote_text(e.detail) + ")";
          },
          [](const InvalidMembershipTransition& e) -> std::string {
            // With two strings the labels are needed to tell the old state from the new one, hence
            // braces here and not the parentheses of the neighbouring cases.
            return std::string("InvalidMembershipTransition { ") + "from: " + quote_text(e.from) +
                   ", to: " + quote_text(e.to) + " }";
          },
          [](const MemberNotFound& e) -> std::string {
            return std::string("MemberNotFound(") + quote_text(e.detail) + ")";
          },
          [](const Bootstrap& e) -> std::string {
            return std::string("Bootstrap(") + quote_text(e.detail) + ")";
          },
          [](const KeyExchange& e) -> std::string {
            return std::string("KeyExchange(") + quote_text(e.detail) + ")";
          },
          [](const WorkspaceNotFound& e) -> std::string {
            return std::string("WorkspaceNotFound(") + quote_text(e.detail) + ")";
          },
          [](const NoActiveWorkspace&) -> std::string { return "NoActiveWorkspace"; },
          [](const IdentityNotInitialized&) -> std::string { return "IdentityNotInitialized"; },
          [](const InvalidWorkspaceRef& e) -> std::string {
            return std::string("InvalidWorkspaceRef(") + quote_text(e.detail) + ")";
          },
          [](const DuplicateWorkspaceName& e) -> std::string {
            return std::string("DuplicateWorkspaceName(") + quote_text(e.detail) + ")";
          },
          [](const InvalidMnemonic& e) -> std::string {
            return std::string("InvalidMnemonic(") + quote_text(e.detail) + ")";
          },
          [](const IdentityAlreadyExists&) -> std::string { return "IdentityAlreadyExists"; },
          [](const AuthorizationDenied& e) -> std::string {
            // The action and role keep the order of the display text, but each is quoted and
            // labelled, so a role that contains blanks still has visible limits.
            return std::string("AuthorizationDenied { ") + "action: " + quote_text(e.action) +
                   ", role: " + quote_text(e.role) + " }";
          }},
      value);
}

// Neo4jCsvError

std::string Neo4jCsvError::to_string() const {
  // Each message starts with the same "Neo4j CSV: " tag, so an import error can be recognised once
  // its text has been copied into a wider log or reply. The tag is repeated in every lambda, so a
  // new case has to add it itself.
  return std::visit(
      Overloaded{
          [](const EmptyHeader&) -> std::string {
            return std::string("Neo4j CSV: empty or missing header");
          },
          [](const AmbiguousHeader&) -> std::string {
            // The text contains a long dash, which is not an ASCII character. Code that compares
            // or searches for this message has to use the same character and not a hyphen.
            return std::string("Neo4j CSV: ambiguous header — contains both :ID and :START_ID");
          },
          [](const MissingColumn& e) -> std::string {
            // Names just one column, so a header that lacks several needs one error for each or
            // reports a single one of them.
            return std::string("Neo4j CSV: missing required column: ") + e.column;
          },
          [](const DuplicateColumn& e) -> std::string {
            return std::string("Neo4j CSV: duplicate column: ") + e.column;
          },
          [](const FieldCountMismatch& e) -> std::string {
            // The count found comes before the count expected: row 5, found 3 and expected 4 give
            // "row 5 has 3 fields, expected 4". The row number is printed as stored; whether
            // counting starts at zero or one is settled where the error is built.
            return std::string("Neo4j CSV: row ") + std::to_string(e.row) + " has " +
                   std::to_string(e.found) + " fields, expected " + std::to_string(e.expected);
          },
          [](const UnrecognizedFileType&) -> std::string {
            // The two literals are joined by the compiler into one text. The blank at the end of
            // the first is what separates ":START_ID" from the "+" that opens the second.
            return std::string(
                "Neo4j CSV: header is neither a node file (:ID) nor a relationship file (:START_ID "
                "+ :END_ID + :TYPE)");
          }},
      value);
}

std::string Neo4jCsvError::debug_string() const {
  // Leaves out the tag that to_string puts in front. The three cases without fields return only
  // their name, and the literal becomes a std::string through the declared return type.
  return std::visit(
      Overloaded{
          [](const EmptyHeader&) -> std::string { return "EmptyHeader"; },
          [](const AmbiguousHeader&) -> std::string { return "AmbiguousHeader"; },
          [](const MissingColumn& e) -> std::string {
            return std::string("MissingColumn { ") + "column: " + quote_text(e.column) + " }";
          },
          [](const DuplicateColumn& e) -> std::string {
            return std::string("DuplicateColumn { ") + "column: " + quote_text(e.column) + " }";
          },
          [](const FieldCountMismatch& e) -> std::string {
            // The three numbers are bare, without quote_text: row 5, found 3 and expected 4 give
            // "FieldCountMismatch { row: 5, found: 3, expected: 4 }".
            return std::string("FieldCountMismatch { ") + "row: " + std::to_string(e.row) +
                   ", found: " + std::to_string(e.found) +
                   ", expected: " + std::to_string(e.expected) + " }";
          },
          [](const UnrecognizedFileType&) -> std::string { return "UnrecognizedFileType"; }},
      value);
}

// QueryErrorKind

std::string QueryErrorKind::to_string() const {
  // Parse and Execution differ in their lead words and pass on a detail. Cancelled has no detail,
  // so its text gives no reason for the cancellation.
  return std::visit(
      Overloaded{
          [](const Parse& e) -> std::string { return std::string("parse error: ") + e.detail; },
          [](const Execution& e) -> std::string {
            return std::string("execution error: ") + e.detail;
          },
          [](const Cancelled&) -> std::string { return std::string("query cancelled"); }},
      value);
}

std::string QueryErrorKind::debug_string() const {
  // Even a lone detail gets braces and a label here, so a Parse error reads as the name, then
  // "detail: " and the quoted text. Cancelled stays a bare word.
  return std::visit(
      Overloaded{[](const Parse& e) -> std::string {
                   return std::string("Parse { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const Execution& e) -> std::string {
                   return std::string("Execution { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const Cancelled&) -> std::string { return "Cancelled"; }},
      value);
}

// CustodyError

std::string CustodyError::to_string() const {
  return std::visit(Overloaded{[](const ActorStopped& e) -> std::string {
                                 // This is the one message of the category that does not contain
                                 // the word custody, so a log search for that word misses it.
                                 return std::string("zivurerav actor stopped: ") + e.detail;
                               },
                               [](const Read& e) -> std::string {
                                 // The word custody in the lead text separates this from
                                 // StorageError's Read, which says "block store read error". The
                                 // two debug texts offer no such difference.
                                 return std::string("custody read error: ") + e.detail;
                               },
                               [](const Write& e) -> std::string {
                                 return std::string("custody write error: ") + e.detail;
                               },
                               [](const BlockNotFound& e) -> std::string {
                                 return std::string("custody block not found: ") + e.detail;
                               },
                               [](const StoreOpen& e) -> std::string {
                                 return std::string("custody store open failed: ") + e.detail;
                               },
                               [](const PolicyValidation& e) -> std::string {
                                 return std::string("invalid custody policy: ") + e.detail;
                               }},
                    value);
}

std::string CustodyError::debug_string() const {
  // All cases share one layout with a single detail label. Read, Write and BlockNotFound match the
  // debug texts of StorageError, and StoreOpen matches that of DiscoveryError, so log the category
  // as well where the difference matters.
  return std::visit(
      Overloaded{
          [](const ActorStopped& e) -> std::string {
            return std::string("ActorStopped { ") + "detail: " + quote_text(e.detail) + " }";
          },
          [](const Read& e) -> std::string {
            return std::string("Read { ") + "detail: " + quote_text(e.detail) + " }";
          },
          [](const Write& e) -> std::string {
            return std::string("Write { ") + "detail: " + quote_text(e.detail) + " }";
          },
          [](const BlockNotFound& e) -> std::string {
            return std::string("BlockNotFound { ") + "detail: " + quote_text(e.detail) + " }";
          },
          [](const StoreOpen& e) -> std::string {
            return std::string("StoreOpen { ") + "detail: " + quote_text(e.detail) + " }";
          },
          [](const PolicyValidation& e) -> std::string {
            return std::string("PolicyValidation { ") + "detail: " + quote_text(e.detail) + " }";
          }},
      value);
}

// TaskError

std::string TaskError::to_string() const {
  // Numbers go through std::to_string and texts are added as they are. The limits are only
  // reported here, never checked, so the figures are those the error was built with.
  return std::visit(
      Overloaded{
          [](const QueueFull& e) -> std::string {
            // Shows the fill level as a fraction: depth 64 and max 64 give "task admission queue
            // is full (64/64)".
            return std::string("task admission queue is full (") + std::to_string(e.depth) + "/" +
                   std::to_string(e.max) + ")";
          },
          [](const PerClientLimitExceeded& e) -> std::string {
            // The active count comes before the limit and the client key ends the text: 4, 4 and
            // key k give "per-client task limit exceeded (4/4) for client k". The key is printed
            // in full and unquoted.
            return std::string("per-client task limit exceeded (") + std::to_string(e.active) +
                   "/" + std::to_string(e.limit) + ") for client " + e.client_key;
          },
          [](const NodeShuttingDown&) -> std::string {
            // Refusal during shutdown has its own fixed text, so it can be told from QueueFull,
            // which reports a queue without room.
            return std::string("node is shutting down, task admission refused");
          },
          [](const NotFound& e) -> std::string { return std::string("task not found: ") + e.id; },
          [](const InvalidTransition& e) -> std::string {
            return std::string("invalid task transition from ") + e.from + " to " + e.to;
          }},
      value);
}

std::string TaskError::debug_string() const {
  // Counts are written as bare numbers and texts through quote_text, each behind its label.
  // NodeShuttingDown has no fields and returns its name alone.
  return std::visit(
      Overloaded{[](const QueueFull& e) -> std::string {
                   return std::string("QueueFull { ") + "depth: " + std::to_string(e.depth) +
                          ", max: " + std::to_string(e.max) + " }";
                 },
                 [](const PerClientLimitExceeded& e) -> std::string {
                   // Splits the display text's fraction into two fields: 4, 4 and key k give
                   // "active: 4", "limit: 4" and then the quoted key under client_key.
                   return std::string("PerClientLimitExceeded { ") +
                          "active: " + std::to_string(e.active) +
                          ", limit: " + std::to_string(e.limit) +
                          ", client_key: " + quote_text(e.client_key) + " }";
                 },
                 [](const NodeShuttingDown&) -> std::string { return "NodeShuttingDown"; },
                 [](const NotFound& e) -> std::string {
                   return std::string("NotFound { ") + "id: " + quote_text(e.id) + " }";
                 },
                 [](const InvalidTransition& e) -> std::string {
                   // BranchError's InvalidTransition yields the same debug text for the same
                   // states. The display texts do differ, as that one uses an arrow and names a
                   // branch.
                   return std::string("InvalidTransition { ") + "from: " + quote_text(e.from) +
                          ", to: " + quote_text(e.to) + " }";
                 }},
      value);
}

// DiscoveryError

std::string DiscoveryError::to_string() const {
  // Three of the four lead texts begin with "discovery store" and concern the store. The mDNS case
  // has its own wording, so a search for "discovery" does not find it.
  return std::visit(Overloaded{[](const StoreOpen& e) -> std::string {
                                 return std::string("discovery store open failed: ") + e.detail;
                               },
                               [](const StoreTransaction& e) -> std::string {
                                 return std::string("discovery store transaction failed: ") +
                                        e.detail;
                               },
                               [](const Codec& e) -> std::string {
                                 return std::string("discovery store codec error: ") + e.detail;
                               },
                               [](const NativeMdns& e) -> std::string {
                                 return std::string("native mDNS error: ") + e.detail;
                               }},
                    value);
}

std::string DiscoveryError::debug_string() const {
  // Each alternative has one detail and is written with braces and a label. StoreOpen comes out
  // exactly as CustodyError's does, although the display texts name different stores.
  return std::visit(
      Overloaded{[](const StoreOpen& e) -> std::string {
                   return std::string("StoreOpen { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const StoreTransaction& e) -> std::string {
                   return std::string("StoreTransaction { ") + "detail: " + quote_text(e.detail) +
                          " }";
                 },
                 [](const Codec& e) -> std::string {
                   return std::string("Codec { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const NativeMdns& e) -> std::string {
                   return std::string("NativeMdns { ") + "detail: " + quote_text(e.detail) + " }";
                 }},
      value);
}

// WalletStoreError

std::string WalletStoreError::to_string() const {
  // The first three cases describe a failure of the store itself and pass on a detail. The last
  // two concern a single wallet and print the value that was looked up or that clashed.
  return std::visit(Overloaded{[](const Io& e) -> std::string {
                                 return std::string("wallet store I/O: ") + e.detail;
                               },
                               [](const Format& e) -> std::string {
                                 return std::string("wallet store format: ") + e.detail;
                               },
                               [](const Encryption& e) -> std::string {
                                 return std::string("wallet store encryption: ") + e.detail;
                               },
                               [](const NotFound& e) -> std::string {
                                 // Prints the query and not a wallet's own identifier, since a
                                 // failed lookup has no wallet to take one from.
                                 return std::string("wallet not found: ") + e.query;
                               },
                               [](const Duplicate& e) -> std::string {
                                 // Here the wallet does exist, so the text can name it by its urn:
                                 // with urn u it reads "wallet already exists: u".
                                 return std::string("wallet already exists: ") + e.urn;
                               }},
                    value);
}

std::string WalletStoreError::debug_string() const {
  // All five cases use braces with one labelled, quoted field. The label follows the field: detail
  // for store failures, query for NotFound and urn for Duplicate.
  return std::visit(
      Overloaded{[](const Io& e) -> std::string {
                   return std::string("Io { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const Format& e) -> std::string {
                   return std::string("Format { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const Encryption& e) -> std::string {
                   // The braces and label set this apart from SecurityError's Encryption, which
                   // puts the quoted detail in parentheses.
                   return std::string("Encryption { ") + "detail: " + quote_text(e.detail) + " }";
                 },
                 [](const NotFound& e) -> std::string {
                   return std::string("NotFound { ") + "query: " + quote_text(e.query) + " }";
                 },
                 [](const Duplicate& e) -> std::string {
                   return std::string("Duplicate { ") + "urn: " + quote_text(e.urn) + " }";
                 }},
      value);
}

}  // namespace zinq::core

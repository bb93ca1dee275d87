/*
 * Turns an ErrorCategory into its fixed name, as a view of a string literal that stays valid for
 * the whole run.
 */
#include <zinq/core/error_category.hpp>

namespace zinq::core {

std::string_view error_category_name(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Validation: return "Validation";
    case ErrorCategory::Storage: return "Storage";
    case ErrorCategory::Parse: return "Parse";
    case ErrorCategory::Network: return "Network";
    case ErrorCategory::Blob: return "Blob";
    case ErrorCategory::Branch: return "Branch";
    case ErrorCategory::Gsp: return "Gsp";
    case ErrorCategory::Shacl: return "Shacl";
    case ErrorCategory::Security: return "Security";
    case ErrorCategory::Neo4jCsv: return "Neo4jCsv";
    case ErrorCategory::Sparql: return "Sparql";
    case ErrorCategory::Custody: return "Custody";
    case ErrorCategory::Fs: return "Fs";
    case ErrorCategory::Identity: return "Identity";
    case ErrorCategory::Task: return "Task";
    case ErrorCategory::Discovery: return "Discovery";
    case ErrorCategory::WalletStore: return "WalletStore";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum. The switch
  // has no default, so compilers can warn when a new enumerator lacks a case.
  return "Unknown";
}

}  // namespace zinq::core

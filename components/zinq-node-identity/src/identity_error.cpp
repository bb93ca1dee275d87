/*
 * Renders an IdentityError as text in two forms: a sentence for people, and a structured form with
 * the alternative's name and its quoted fields. Both visit the error's variant with one lambda per
 * alternative, so the two lists have to change together when an alternative is added. The
 * functions only read the error and build a new string; what the fields mean depends on how the
 * setup and secret code fill them.
 */
#include <zinq/node_identity/identity_error.hpp>

#include <zinq/core/name_error.hpp>

namespace zinq::node_identity {
namespace {

// Inherits the call operators of all the given lambdas, so std::visit picks one by the type of the
// held alternative. The visitors below have no catch-all lambda, so an alternative without its own
// lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base types from the lambdas, whose types can't be written out by name.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

using core::quote_text;

// An empty list gives an empty string; "a" and "b" give "a, b".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

std::string IdentityError::to_string() const {
  // std::visit needs one return type for all the lambdas. Each expression here joins literals with
  // a std::string, which makes the result a std::string; a lambda returning a bare literal would
  // not compile.
  return std::visit(
      Overloaded{
          [](const SecretNotFound& e) {
            return "no endpoint secret found for node " + e.node_id + ": set " + e.env_var +
                   " or run `init` to create one";
          },
          [](const SecretMismatch& e) {
            return e.origin + " derives node " + e.derived + ", but expected " + e.expected;
          },
          [](const NodeIdEnvMismatch& e) {
            // build_node_identity fills expected with the trimmed text of the preset variable and
            // actual with the DID derived from the secret.
            return e.env_var + " is set to " + e.expected + ", but resolved identity is " +
                   e.actual;
          },
          [](const BootstrapSecretMissing& e) {
            return "Fly node in region " + e.region + " (role " + e.role + ") has bootstrap key " +
                   e.expected_key + " but " + e.env_var + " is not set";
          },
          [](const BootstrapMismatch& e) {
            // build_node_identity passes public keys in hex here, not DIDs.
            return "identity mismatch: Fly " + e.region + "/" + e.role + " bootstrap key is " +
                   e.expected + " but resolved identity is " + e.actual;
          },
          [](const CredentialStore& e) { return "credential store error: " + e.detail; },
          [](const EnvFileWrite& e) { return "failed to write identity env file: " + e.detail; },
          [](const Manifest& e) { return "identity manifest error: " + e.detail; },
          [](const AmbiguousNode& e) {
            return "multiple node directories found but none is marked default: " + joined(e.ids);
          },
          [](const NodeDirExists& e) { return "node directory already exists: " + e.path; },
          [](const InvalidHexKey& e) {
            // For a region-scoped secret, env_var is a pattern such as the prefix followed by
            // *_GTWY, not the exact name of the variable.
            return "invalid hex key in " + e.env_var + ": " + e.reason;
          },
          [](const Fs& e) {
            return "filesystem error during identity setup: " + e.error.to_string();
          },
          [](const PortConflict& e) {
            return "port " + std::to_string(e.port) + " is already assigned to another node";
          }},
      value);
}

std::string IdentityError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const SecretNotFound& e) {
            return "SecretNotFound { node_id: " + quote_text(e.node_id) +
                   ", env_var: " + quote_text(e.env_var) + " }";
          },
          [](const SecretMismatch& e) {
            return "SecretMismatch { origin: " + quote_text(e.origin) +
                   ", derived: " + quote_text(e.derived) +
                   ", expected: " + quote_text(e.expected) + " }";
          },
          [](const NodeIdEnvMismatch& e) {
            return "NodeIdEnvMismatch { env_var: " + quote_text(e.env_var) +
                   ", expected: " + quote_text(e.expected) + ", actual: " + quote_text(e.actual) +
                   " }";
          },
          [](const BootstrapSecretMissing& e) {
            return "BootstrapSecretMissing { region: " + quote_text(e.region) +
                   ", role: " + quote_text(e.role) +
                   ", expected_key: " + quote_text(e.expected_key) +
                   ", env_var: " + quote_text(e.env_var) + " }";
          },
          [](const BootstrapMismatch& e) {
            return "BootstrapMismatch { region: " + quote_text(e.region) +
                   ", role: " + quote_text(e.role) + ", expected: " + quote_text(e.expected) +
                   ", actual: " + quote_text(e.actual) + " }";
          },
          [](const CredentialStore& e) { return "CredentialStore(" + quote_text(e.detail) + ")"; },
          [](const EnvFileWrite& e) { return "EnvFileWrite(" + quote_text(e.detail) + ")"; },
          [](const Manifest& e) { return "Manifest(" + quote_text(e.detail) + ")"; },
          [](const AmbiguousNode& e) {
            std::string out = "AmbiguousNode { ids: [";
            for (std::size_t i = 0; i < e.ids.size(); ++i) {
              // Tests the index, not out as joined does, because out already holds the opening
              // text.
              if (i > 0) out += ", ";
              out += quote_text(e.ids[i]);
            }
            return out + "] }";
          },
          [](const NodeDirExists& e) {
            return "NodeDirExists { path: " + quote_text(e.path) + " }";
          },
          [](const InvalidHexKey& e) {
            return "InvalidHexKey { env_var: " + quote_text(e.env_var) +
                   ", reason: " + quote_text(e.reason) + " }";
          },
          [](const Fs& e) { return "Fs(" + e.error.debug_string() + ")"; },
          [](const PortConflict& e) {
            // Port 4433 gives PortConflict { port: 4433 }; a number needs no quoting.
            return "PortConflict { port: " + std::to_string(e.port) + " }";
          }},
      value);
}

std::string identity_setup_error_display(const IdentityError& error) { return error.to_string(); }

}  // namespace zinq::node_identity

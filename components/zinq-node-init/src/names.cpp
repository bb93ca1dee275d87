/*
 * Builds the texts that name and describe a node: names derived from environment variables, a
 * workspace name check handed straight to core, and aligned summary lines. The two
 * environment-based names return nullopt when their conditions are not met, so the caller has to
 * handle having no name.
 */
#include <zinq/node_init/names.hpp>

namespace zinq::node_init {

std::optional<std::string> fly_node_name(const node_identity::Env& env) {
  auto app = env.get("FLY_APP_NAME");
  if (!app) return std::nullopt;
  auto region = env.get("FLY_REGION");
  if (!region) return std::nullopt;
  // The prefix is five characters long, so substr(5) below keeps what follows it: zinq-host in
  // region AMS gives zinq-ams-host. A bare "zinq-" passes too and leaves a trailing hyphen.
  if (app->size() < 5 || !app->starts_with("zinq-")) return std::nullopt;
  std::string lower = *region;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "zinq-" + lower + "-" + app->substr(5);
}

std::optional<std::string> service_name(const node_identity::Env& env, std::string_view did,
                                        bool gateway) {
  // Presence alone decides, so a variable set to an empty value still counts.
  if (!env.contains("ZINQ_SERVICE")) return std::nullopt;
  constexpr std::string_view kPrefix = "did:key:";
  if (did.starts_with(kPrefix)) did.remove_prefix(kPrefix.size());
  return std::string(gateway ? "zinq-gateway-" : "zinq-host-") + std::string(did);
}

std::expected<core::WorkspaceName, core::NameError> workspace_name_new(std::string_view text) {
  return core::workspace_name_from_text(text);
}

std::string summary_line(std::string_view label, std::string_view value) {
  std::string labelled = std::string(label) + ":";
  // The colon counts towards the ten columns: "Port:" gets five spaces, and a longer label is left
  // uncut.
  if (labelled.size() < 10) labelled.append(10 - labelled.size(), ' ');
  return "  " + labelled + " " + std::string(value);
}

std::string summary_line(std::string_view label, const std::filesystem::path& value) {
  return summary_line(label, std::string_view(value.native()));
}

std::string summary_line(std::string_view label, std::uint16_t port) {
  return summary_line(label, std::string_view(std::to_string(port)));
}

}  // namespace zinq::node_init

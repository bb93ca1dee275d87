/*
 * Formats version details as text: aligned lines for a program's version block, and dotted labels
 * that append the build number.
 */
#include "zinq/cli/version_texts.hpp"

namespace zinq::cli {

std::string version_line(std::string_view label, std::string_view value) {
  std::string out = "  ";
  out += label;
  // Pads the label to 19 characters: "binary version:" has 15 and gets 4 spaces. The check also
  // keeps the unsigned subtraction from wrapping.
  if (label.size() < 19) out.append(19 - label.size(), ' ');
  out += value;
  return out;
}

std::string version_block(std::string_view program, std::string_view version) {
  std::string out(program);
  out += ' ';
  out += version;
  out += '\n';
  out += version_line("binary version:", version);
  out += '\n';
  out += version_line("build number:", std::to_string(constants::kBuildNumber));
  return out;
}

std::string build_version_text(const constants::BuildVersion& version) {
  return version.version.to_string() + "." + std::to_string(version.build_number);
}

std::string profile_version_label(const protocol::NodeProfile& profile) {
  // Without a binary version the label is empty, not a lone ".0".
  if (profile.binary_version.empty()) return {};
  return profile.binary_version + "." + std::to_string(profile.build_number);
}

}  // namespace zinq::cli

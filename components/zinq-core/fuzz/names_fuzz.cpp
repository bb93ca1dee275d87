// Feeds arbitrary bytes to the name validators and slugify, and checks what a valid result
// promises: slugs pass the format check, names keep their limits, errors display.

#include <zinq/core/name.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Aborting works in builds with NDEBUG too, where assert would vanish, and the fuzzer records it
// as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// The offset must point into the input, so an empty input can never give InvalidCharacter.
void check_error(const zinq::core::NameError& error, std::size_t input_size) {
  check(!error.to_string().empty());
  check(!error.debug_string().empty());
  if (const auto* c = error.get_if<zinq::core::NameError::InvalidCharacter>()) {
    check(c->offset < input_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ok = zinq::core::check_name_format(text, "node"); !ok) check_error(ok.error(), size);

  const std::string slug = zinq::core::slugify(text);
  // Slugifying may shorten the text but never lengthen it, and an empty slug is a permitted
  // result.
  check(slug.size() <= size);
  check(slug.empty() || zinq::core::check_name_format(slug, "workspace").has_value());

  if (auto branch = zinq::core::branch_name_from_text(text)) {
    // A branch name keeps the input's full length instead of being slugified.
    check(branch->as_str().size() == size && size <= zinq::core::kMaxBranchNameBytes);
    check(zinq::core::validate_branch_name(branch->str()).has_value());
  } else {
    check_error(branch.error(), size);
  }

  if (auto workspace = zinq::core::workspace_name_from_text(text)) {
    check(workspace->as_str() == slug && slug.size() <= zinq::core::kMaxWorkspaceNameBytes);
  } else {
    // An empty or overlong slug is the only permitted reason for refusal, whatever the raw text
    // held.
    check(slug.empty() || slug.size() > zinq::core::kMaxWorkspaceNameBytes);
  }
  if (auto node = zinq::core::node_name_from_string(std::string(text))) {
    check(node->as_str() == slug);
  }
  return 0;
}

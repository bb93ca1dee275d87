/*
 * Names the branch of a merged pair, such as merge-tree/s1/0 for session s1 and pair 0, falling
 * back to the left branch if that text is rejected.
 */
#include <string>

#include <zinq/core/name.hpp>
#include <zinq/merge_pool/state_merge_executor.hpp>

namespace zinq::merge_pool {

std::string merge_result_branch(std::string_view session_id, std::uint64_t pair_id,
                                std::string_view left_branch) {
  std::string text = "merge-tree/";
  text += session_id;
  text += '/';
  text += std::to_string(pair_id);
  auto name = core::branch_name_from_text(text);
  if (!name) return std::string(left_branch);
  return std::string(name->as_str());
}

}  // namespace zinq::merge_pool

// Task requests, answers, events and journal entries from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<TaskRequest>(input);
  fuzz::round_trip<TaskOperation>(input);
  fuzz::round_trip<TaskResponse>(input);
  fuzz::round_trip<TaskEvent>(input);
  fuzz::round_trip<ActivityRecord>(input);
  return 0;
}

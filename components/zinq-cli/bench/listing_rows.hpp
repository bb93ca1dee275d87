/*
 * Each function computes a record from its index alone, with no clock, random source or shared
 * state, so separate programs can build identical rows. Remainders of the index decide which
 * values and optional fields a record gets, which mixes full and sparse records in a fixed
 * pattern.
 */
#pragma once
// The rows the listing benchmarks print: workspace profiles of several shapes, task records and
// journal entries, the same for a given index on every run.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zinq/core/name.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/protocol/records/task.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::cli::bench_rows {

// The index fills the last 12 hex digits of the id, so ids are distinct below 2^48; beyond that
// the text would grow past the UUID length. The parse results are dereferenced unchecked, so the
// texts built here must be valid. Index 9 gives a public, unloaded profile with an owner and a
// parent.
inline protocol::WorkspaceProfile workspace_profile(std::size_t i) {
  char urn[64];
  std::snprintf(urn, sizeof urn, "urn:zinq:workspace:6f1c2a3b-4d5e-4f60-8a7b-%012zx", i);
  protocol::WorkspaceProfile p;
  p.workspace_id = *core::parse_workspace_id(urn);
  p.name = *core::workspace_name_from_text("workspace-" + std::to_string(i));
  p.visibility = i % 3 == 0 ? protocol::Visibility::Public : protocol::Visibility::Private;
  p.member_count = static_cast<std::uint32_t>(i % 17);
  p.page_count = i * 31;
  p.branch_count = static_cast<std::uint32_t>(i % 5);
  p.is_loaded = i % 2 == 0;
  // Every fourth profile, starting with index 0, keeps the defaults for all the fields set in this
  // block.
  if (i % 4 != 0) {
    p.owner_dids = {"did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw"};
    p.caller_role = protocol::MemberRole::Owner;
    p.join_policy = protocol::JoinPolicy::InvitationOnly;
    p.retention_policy = protocol::default_retention_policy();
    p.source = protocol::AddrSource::Mdns;
    using namespace std::chrono;
    // The index counts seconds from midnight, so index 90,000 falls at 01:00 on the next day.
    p.last_seen = sys_days{year{2026} / 12 / 17} + seconds{i};
    p.last_verified = *p.last_seen + milliseconds{120};
  }
  // The parent is the profile's own id, which is enough to fill the field. An index with remainder
  // 1 by 8 also has remainder 1 by 4, so such a profile has the owner fields too.
  if (i % 8 == 1) p.parent_id = *core::parse_workspace_id(urn);
  return p;
}

inline protocol::TaskInfo task_info(std::size_t i) {
  char id[40];
  std::snprintf(id, sizeof id, "urn:zinq:task:%016zx", i);
  protocol::TaskInfo t;
  t.id = id;
  t.kind = static_cast<protocol::TaskKind>(i % 34);
  t.status = static_cast<protocol::TaskState>(i % 6);
  // 7919 shares no factor with 100,000, so the first 100,000 tasks get distinct creation times
  // that are out of index order: index 12 gives an offset of 95,028 and index 13 gives 2,947.
  t.timestamps.created_at = 1'700'000'000'000 + (i * 7919) % 100'000;
  if (i % 6 != 1) t.timestamps.started_at = t.timestamps.created_at + 5;
  // The same remainder sets the status, which ties the times to it: remainder 1 has no start, and
  // only 3 to 5 have a completion. Index 4 completes 9 after its creation.
  if (i % 6 >= 3) t.timestamps.completed_at = t.timestamps.created_at + 5 + i % 90'000;
  if (i % 2 == 0) t.phase = "scan";
  if (i % 3 != 0) t.origin.caller = "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw";
  return t;
}

inline protocol::ActivityRecord journal_record(std::size_t i) {
  using E = protocol::ActivityEvent;
  char id[40];
  // Four consecutive records share a task and run through creation, phase, progress and end. Index
  // 6 is the progress record of task 1, with the values 6 and 12, while seq goes on counting
  // across tasks.
  std::snprintf(id, sizeof id, "urn:zinq:task:%016zx", i / 4);
  protocol::ActivityRecord r;
  r.task_id = id;
  r.seq = i;
  r.timestamp = 1'700'000'000'000 + i * 13;
  switch (i % 4) {
    case 0:
      r.event = E{E::Created{protocol::TaskKind::Query, protocol::TaskVisibility::User,
                             "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw",
                             "urn:zinq:workspace:6f1c2a3b-4d5e-4f60-8a7b-9c0d00000001"}};
      break;
    case 1: r.event = E{E::PhaseChange{"scan"}}; break;
    case 2: r.event = E{E::Progress{i, i * 2, "quads"}}; break;
    default: r.event = E{E::StateChange{protocol::TaskState::Done, std::nullopt}}; break;
  }
  return r;
}

}  // namespace zinq::cli::bench_rows

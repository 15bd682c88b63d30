// Queries on the audit trail, through the process-wide handle.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::persistence::repo {

struct AuditFilter {
  std::optional<std::uint64_t> user_id = std::nullopt;   // only this account's events
  std::optional<model::TimePoint> since = std::nullopt;  // only events at or after this time
  std::int64_t limit = 100;                              // the most recent this many
};

class AuditRepo {
 public:
  // Inserts the event stamped now (id and times written back); UserID 0 is stored as NULL.
  Result<void> RecordEvent(model::AuditEvent& event) const;
  // The most recent events that pass `filter`, oldest first.
  Result<std::vector<model::AuditEvent>> ListEvents(const AuditFilter& filter) const;
  // Removes every event recorded before `older_than`; returns how many.
  Result<std::int64_t> PruneEvents(model::TimePoint older_than) const;
};

inline constexpr AuditRepo Audit{};

}  // namespace folio::persistence::repo

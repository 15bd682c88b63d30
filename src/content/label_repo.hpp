// Queries and writes on labels. Every value is bound as a parameter; a label's post_count is the
// number of published posts, visible at `now`, that carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/records.hpp"
#include "frame/result.hpp"

namespace folio::persistence {
class Executor;
}  // namespace folio::persistence

namespace folio::content {

class LabelRepo {
 public:
  // The label of that id, or else of that key, in any state; RecordNotFound when none.
  Result<LabelRecord> Get(std::optional<std::uint64_t> id, std::string_view key,
                          TimePoint now) const;
  // Every live label, by key.
  Result<std::vector<LabelRecord>> List(TimePoint now) const;
  // The ids of the live labels of these keys, in the same order without repeats, read inside the
  // writer's transaction; the first unknown key fails with 400 "invalid request parameters"
  // naming it under "labels".
  Result<std::vector<std::uint64_t>> IdsOfKeys(persistence::Executor& ex,
                                               const std::vector<std::string>& keys) const;

  // Inserts the label; a deleted label of the same key is brought back with the new values
  // instead. `restored` tells which happened. A live label of that key: ErrLabelTaken.
  Result<LabelRecord> Create(const LabelRecord& label, TimePoint now, bool& restored) const;
  // Writes key, value, color and description over the row of label.id (live or not);
  // ErrLabelTaken when another label holds the key.
  Result<LabelRecord> Update(const LabelRecord& label, TimePoint now) const;
  // Detaches the label from every post, then soft-deletes it; RecordNotFound when not live.
  Result<void> SoftDelete(std::uint64_t id, TimePoint now) const;
};

const Error& ErrLabelTaken();

inline constexpr LabelRepo Labels{};

}  // namespace folio::content

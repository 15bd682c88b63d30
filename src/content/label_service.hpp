// The rules of labels: anyone reads live ones (admins deleted ones too), only admins write. A key
// is 1 to 64 letters, digits (any script) and "-", not all digits; a value 1 to 100 characters;
// a colour empty or "#rrggbb"; a description at most 500 characters.
#pragma once

#include <string_view>
#include <vector>

#include "content/entry_wire.hpp"
#include "content/records.hpp"
#include "content/viewer.hpp"
#include "frame/result.hpp"

namespace folio::content {

class LabelService {
 public:
  Result<LabelRecord> Get(const Viewer& viewer, std::string_view id_or_key, TimePoint now) const;
  Result<std::vector<LabelRecord>> List(TimePoint now) const;
  // `restored` is set when a deleted label of that key came back.
  Result<LabelRecord> Create(const Viewer& viewer, const LabelChanges& changes,
                             TimePoint now) const;
  Result<LabelRecord> Update(const Viewer& viewer, std::string_view id_or_key,
                             const LabelChanges& changes, TimePoint now) const;
  // The id of the deleted label.
  Result<std::uint64_t> Delete(const Viewer& viewer, std::string_view id_or_key,
                               TimePoint now) const;
};

inline constexpr LabelService LabelsService{};

}  // namespace folio::content

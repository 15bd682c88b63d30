/*
 * Answers a hook's query by an exact, case-sensitive search of the changed member names.
 */
#include "persistence/hooks.hpp"

#include <algorithm>

namespace folio::persistence {

bool WriteInfo::Changes(std::string_view member) const {
  return std::find(changed_.begin(), changed_.end(), member) != changed_.end();
}

}  // namespace folio::persistence

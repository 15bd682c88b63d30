/*
 * Derives a Value's type from its active variant alternative; a NULL reports the type it was made
 * with.
 */
#include "persistence/value.hpp"

namespace folio::persistence {

ValueType Value::type() const {
  // The cases follow the order of alternatives in Storage.
  switch (v_.index()) {
    case 0:
      return std::get<NullOf>(v_).type;
    case 1:
      return ValueType::kInt;
    case 2:
      return ValueType::kText;
    case 3:
      return ValueType::kBool;
    default:
      return ValueType::kTime;
  }
}

}  // namespace folio::persistence

// A statement and its parameters, built side by side so that their order always agrees.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/value.hpp"

namespace folio::content {

struct Sql {
  std::string text;
  std::vector<persistence::Value> params;

  Sql& Add(std::string_view part) {
    text += part;
    return *this;
  }
  Sql& Add(const Sql& part) {
    text += part.text;
    params.insert(params.end(), part.params.begin(), part.params.end());
    return *this;
  }
  template <typename... V>
  Sql& Add(std::string_view part, V&&... values) {
    text += part;
    (params.emplace_back(std::forward<V>(values)), ...);
    return *this;
  }
  // "?, ?, …" for each id, inside parentheses.
  Sql& In(std::span<const std::uint64_t> ids) {
    text += "(";
    for (std::size_t i = 0; i < ids.size(); ++i) Add(i == 0 ? "?" : ", ?", ids[i]);
    text += ")";
    return *this;
  }
};

}  // namespace folio::content

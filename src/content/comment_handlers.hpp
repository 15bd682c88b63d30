// The handler holder of the comment routes: bind, call the comment service, answer.
#pragma once

#include "frame/context.hpp"

namespace folio::content {

class CommentType {
 public:
  void List(frame::Context& c) const;
  void Create(frame::Context& c) const;
  void Update(frame::Context& c) const;
  void Delete(frame::Context& c) const;
};

inline constexpr CommentType Comment{};

}  // namespace folio::content

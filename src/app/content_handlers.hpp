// The handler holders of posts, pages and labels. Their routes and gates are fixed; the handlers
// themselves write nothing, so the server answers 200 with an empty body.
#pragma once

#include "frame/context.hpp"

namespace folio::app {

class PostType {
 public:
  void Get(frame::Context& c) const;
  void List(frame::Context& c) const;
  void Create(frame::Context& c) const;
  void Update(frame::Context& c) const;
  void Delete(frame::Context& c) const;
};

class PageType {
 public:
  void Get(frame::Context& c) const;
  void List(frame::Context& c) const;
  void Create(frame::Context& c) const;
  void Update(frame::Context& c) const;
  void Delete(frame::Context& c) const;
};

class LabelType {
 public:
  void Get(frame::Context& c) const;
  void List(frame::Context& c) const;
  void Create(frame::Context& c) const;
  void Update(frame::Context& c) const;
  void Delete(frame::Context& c) const;
};

inline constexpr PostType Post{};
inline constexpr PageType Page{};
inline constexpr LabelType Label{};

}  // namespace folio::app

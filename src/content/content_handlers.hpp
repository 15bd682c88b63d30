// The handler holders of posts, pages and labels. Each handler binds the request, calls the
// service with the viewer and the time, and answers; reads then get their caching headers.
#pragma once

#include "frame/context.hpp"

namespace folio::content {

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

}  // namespace folio::content

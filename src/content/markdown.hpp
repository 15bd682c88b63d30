// Markdown to HTML with cmark-gfm (tables, strikethrough, autolinks, task lists), always in the
// library's safe mode: raw HTML is dropped and links or images whose address would run or embed
// code (javascript:, vbscript:, data:, file:) are emptied. The result may be inserted as HTML.
#pragma once

#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::content {

struct MarkdownOptions {
  // False: every image becomes its alternative text.
  bool allow_images = true;
  // Non-empty: every link gets this rel attribute ("nofollow ugc noopener").
  std::string_view link_rel = {};
};

// The HTML of `markdown`; fails only when the library cannot allocate.
Result<std::string> RenderMarkdown(std::string_view markdown, const MarkdownOptions& options = {});

// True when a link address of that text may stay: no scheme, or a scheme other than the
// dangerous ones above (compared without regard to case, ignoring leading blanks and controls).
bool IsSafeLinkAddress(std::string_view url);

}  // namespace folio::content

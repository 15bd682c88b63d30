#include "content/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <vector>

#include "frame/ascii.hpp"

namespace folio::content {
namespace {

constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};
struct CharFree {
  void operator()(char* s) const { free(s); }  // NOLINT: the library allocates with malloc
};

void RegisterExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// An HTML attribute value of text that the library has already decoded.
std::string Attribute(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Applies the options and the address check to the parsed tree. Images that are not allowed
// become their text; links that need a rel become custom inlines around their children.
Result<void> Rewrite(cmark_node* doc, const MarkdownOptions& options) {
  std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(doc));
  if (!iter) return Error("markdown: out of memory");
  std::vector<cmark_node*> images;
  std::vector<cmark_node*> links;
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    const cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
    const char* url = cmark_node_get_url(node);
    if (url != nullptr && !IsSafeLinkAddress(url)) cmark_node_set_url(node, "");
    if (type == CMARK_NODE_IMAGE && !options.allow_images) images.push_back(node);
    if (type == CMARK_NODE_LINK && !options.link_rel.empty()) links.push_back(node);
  }
  iter.reset();
  for (cmark_node* image : images) {
    // The children (the alternative text) move in front of the image, which then goes.
    while (cmark_node* child = cmark_node_first_child(image)) {
      cmark_node_unlink(child);
      cmark_node_insert_before(image, child);
    }
    cmark_node_unlink(image);
    cmark_node_free(image);
  }
  for (cmark_node* link : links) {
    const char* url = cmark_node_get_url(link);
    const char* title = cmark_node_get_title(link);
    std::string open = "<a href=\"" + Attribute(url != nullptr ? url : "") + "\"";
    if (title != nullptr && *title != '\0') open += " title=\"" + Attribute(title) + "\"";
    open += " rel=\"" + Attribute(options.link_rel) + "\">";
    // A custom inline keeps the link's children and prints our own opening and closing tags.
    cmark_node* custom = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
    if (custom == nullptr) return Error("markdown: out of memory");
    cmark_node_set_on_enter(custom, open.c_str());
    cmark_node_set_on_exit(custom, "</a>");
    while (cmark_node* child = cmark_node_first_child(link)) {
      cmark_node_unlink(child);
      cmark_node_append_child(custom, child);
    }
    cmark_node_insert_before(link, custom);
    cmark_node_unlink(link);
    cmark_node_free(link);
  }
  return Ok();
}

}  // namespace

bool IsSafeLinkAddress(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= ' ') url.remove_prefix(1);
  // Browsers ignore tabs and line breaks inside a scheme ("java\tscript:").
  std::string scheme;
  for (char ch : url) {
    if (ch == ':') break;
    if (ch == '/' || ch == '?' || ch == '#') return true;
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    scheme += ch;
  }
  if (scheme.size() == url.size()) return true;
  const std::string lower = frame::AsciiLower(scheme);
  return lower != "javascript" && lower != "vbscript" && lower != "data" && lower != "file";
}

Result<std::string> RenderMarkdown(std::string_view markdown, const MarkdownOptions& options) {
  RegisterExtensions();
  // Safe mode is the library default (no CMARK_OPT_UNSAFE); invalid UTF-8 becomes U+FFFD.
  const int opts = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(opts));
  if (!parser) return Error("markdown: out of memory");
  for (const char* name : kExtensions) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr) return Error(std::string("markdown: extension missing: ") + name);
    cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Error("markdown: out of memory");
  if (auto r = Rewrite(doc.get(), options); !r) return std::move(r).error();
  std::unique_ptr<char, CharFree> html(
      cmark_render_html(doc.get(), opts, cmark_parser_get_syntax_extensions(parser.get())));
  if (!html) return Error("markdown: out of memory");
  return std::string(html.get());
}

}  // namespace folio::content

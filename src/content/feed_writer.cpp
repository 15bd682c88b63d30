/*
 * Turns a Feed of plain values into the text of an Atom or RSS document by appending to one
 * string. AtomFeed and RssFeed write the head of the feed and then loop over its entries in the
 * order given, without sorting or limiting them. The small helpers escape the text and attribute
 * values they receive, but element and attribute names go out as they are and must be valid XML
 * names.
 */
#include "content/feed_writer.hpp"

#include "content/xml_text.hpp"

namespace folio::content {
namespace {

// <name>text</name>
void Element(std::string& out, std::string_view name, std::string_view text) {
  out.push_back('<');
  out.append(name);
  out.push_back('>');
  AppendXmlText(out, text);
  out += "</";
  out.append(name);
  out += ">\n";
}

// name="value"
void Attribute(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out += "=\"";
  AppendXmlText(out, value);
  out.push_back('"');
}

void AtomLink(std::string& out, std::string_view rel, std::string_view type,
              std::string_view href) {
  out += "<link";
  Attribute(out, "rel", rel);
  // An empty type leaves the attribute out instead of writing an empty one.
  if (!type.empty()) Attribute(out, "type", type);
  Attribute(out, "href", href);
  out += "/>\n";
}

void AtomAuthor(std::string& out, std::string_view name) {
  out += "<author>";
  Element(out, "name", name);
  out += "</author>\n";
}

}  // namespace

std::string TagUri(std::string_view host, int year, std::string_view kind, std::uint64_t id) {
  std::string out = "tag:";
  out.append(host);
  out.push_back(',');
  out += std::to_string(year);
  out.push_back(':');
  out.append(kind);
  out.push_back(':');
  out += std::to_string(id);
  return out;
}

std::string AtomFeed(const Feed& feed) {
  std::string out;
  // Only a first guess to save reallocations: 20 entries reserve 1024 + 20 * 4096 = 82,944 bytes,
  // and longer posts still grow the string.
  out.reserve(1024 + feed.entries.size() * 4096);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  Element(out, "id", feed.id);
  Element(out, "title", feed.title);
  if (!feed.description.empty()) Element(out, "subtitle", feed.description);
  Element(out, "updated", Rfc3339(feed.updated));
  AtomLink(out, "self", "application/atom+xml", feed.self_link);
  AtomLink(out, "alternate", "text/html", feed.site_link);
  AtomAuthor(out, feed.author);
  for (const FeedEntry& e : feed.entries) {
    out += "<entry>\n";
    Element(out, "id", e.id);
    Element(out, "title", e.title);
    AtomLink(out, "alternate", "text/html", e.link);
    Element(out, "published", Rfc3339(e.published));
    Element(out, "updated", Rfc3339(e.updated));
    // In Atom, an entry without an author takes the feed's author, which is written above in every
    // case.
    if (!e.author.empty()) AtomAuthor(out, e.author);
    for (const FeedCategory& c : e.categories) {
      out += "<category";
      Attribute(out, "term", c.term);
      if (!c.label.empty()) Attribute(out, "label", c.label);
      out += "/>\n";
    }
    if (!e.summary.empty()) Element(out, "summary", e.summary);
    out += "<content type=\"html\">";
    // With type "html" the markup travels as escaped text, so "<p>" becomes "&lt;p&gt;". HTML that
    // is not well-formed XML therefore can't break the document.
    AppendXmlText(out, e.content_html);
    out += "</content>\n</entry>\n";
  }
  out += "</feed>\n";
  return out;
}

std::string RssFeed(const Feed& feed) {
  std::string out;
  out.reserve(1024 + feed.entries.size() * 4096);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // The three prefixes declared here are used below by atom:link, content:encoded and dc:creator;
  // dropping a declaration makes the document invalid for namespace-aware parsers.
  out +=
      "<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\" "
      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<channel>\n";
  Element(out, "title", feed.title);
  Element(out, "link", feed.site_link);
  // RSS requires a channel description, so the title stands in for an empty one, while Atom leaves
  // its optional subtitle out.
  Element(out, "description", feed.description.empty() ? feed.title : feed.description);
  Element(out, "lastBuildDate", Rfc822(feed.updated));
  out += "<atom:link";
  Attribute(out, "rel", "self");
  Attribute(out, "type", "application/rss+xml");
  Attribute(out, "href", feed.self_link);
  out += "/>\n";
  for (const FeedEntry& e : feed.entries) {
    out += "<item>\n";
    Element(out, "title", e.title);
    Element(out, "link", e.link);
    // The id is a tag URI, not an address. Without this attribute RSS readers would take the guid
    // for a link to open.
    out += "<guid isPermaLink=\"false\">";
    AppendXmlText(out, e.id);
    out += "</guid>\n";
    Element(out, "pubDate", Rfc822(e.published));
    // RSS's <author> must be an e-mail address, which a feed never shows.
    if (!e.author.empty()) Element(out, "dc:creator", e.author);
    for (const FeedCategory& c : e.categories) {
      // An RSS category has no separate label attribute, so the display name is preferred and the
      // key is the fallback.
      Element(out, "category", c.label.empty() ? c.term : c.label);
    }
    Element(out, "description", e.summary);
    Element(out, "content:encoded", e.content_html);
    out += "</item>\n";
  }
  out += "</channel>\n</rss>\n";
  return out;
}

}  // namespace folio::content

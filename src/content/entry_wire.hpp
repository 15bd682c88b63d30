// The wire forms of posts, pages and labels: request binding with the field that failed named,
// and the JSON answers.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/entry_repo.hpp"
#include "content/records.hpp"
#include "frame/context.hpp"
#include "frame/result.hpp"

namespace folio::content {

inline constexpr std::int64_t kDefaultLimit = 10;
inline constexpr std::int64_t kMaxLimit = 100;

// The fields of a create or update body; an absent (or null) field is nullopt.
struct EntryChanges {
  std::uint64_t id = 0;
  std::optional<std::int64_t> version;
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> slug;
  std::optional<std::string> summary;
  std::optional<std::string> cover_url;
  std::optional<std::string> status;
  std::optional<std::string> published_at;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::int64_t> position;
  std::optional<bool> deleted;
};

struct ListParams {
  std::int64_t page = 1;
  std::int64_t limit = kDefaultLimit;
  std::optional<std::string> label;
  std::optional<std::uint64_t> author;
  std::string q;
  ListOrder order = ListOrder::kNewest;
  std::optional<StatusFilter> status;
  std::optional<Cursor> cursor;
  bool count = true;
};

struct LabelChanges {
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::optional<std::string> color;
  std::optional<std::string> description;
};

// The JSON object of a request body, or an empty one when the request declares no JSON body;
// a body that is not a JSON object fails naming "body".
Result<boost::json::object> BodyObject(const frame::Context& c);

Result<EntryChanges> BindEntryChanges(const boost::json::object& body, EntryKind kind);
Result<LabelChanges> BindLabelChanges(const boost::json::object& body);
// The list query of posts (every parameter) or pages (page, limit, status).
Result<ListParams> BindListParams(const frame::Context& c, EntryKind kind);
// The id of a delete: the query's "id", else the body's.
Result<std::uint64_t> BindDeleteID(const frame::Context& c);

std::string EncodeCursor(ListOrder order, const Cursor& cursor);
std::optional<Cursor> DecodeCursor(std::string_view text, ListOrder order);

// A post or page; `with_content` adds content and content_html (single reads and writes).
boost::json::object EntryJson(const EntryRecord& e, EntryKind kind, bool with_content);
boost::json::object LabelJson(const LabelRecord& l);
// {"items":[…],"pagination":{page, limit, total, pages, next_cursor}}
boost::json::object ListJson(const EntryPage& page, EntryKind kind, const ListParams& params);

}  // namespace folio::content

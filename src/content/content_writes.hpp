// A count of this process's writes to posts, pages and labels, so that what was built from them
// (the feeds, the sitemap) can tell it is out of date without asking the database.
#pragma once

#include <cstdint>

namespace folio::content {

// Called after each such write has ended, whether it succeeded or not.
void NoteContentWritten();
std::uint64_t ContentWrites();

}  // namespace folio::content

/*
 * Keeps the count in one atomic; the release add pairs with the acquire load, so whoever sees a
 * count also sees the memory writes made before it.
 */
#include "content/content_writes.hpp"

#include <atomic>

namespace folio::content {
namespace {

std::atomic<std::uint64_t> writes{0};

}  // namespace

void NoteContentWritten() { writes.fetch_add(1, std::memory_order_release); }

std::uint64_t ContentWrites() { return writes.load(std::memory_order_acquire); }

}  // namespace folio::content

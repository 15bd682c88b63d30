/*
 * Gives each holder five handlers with empty bodies. None reads its request, sets a status or
 * reports an error, so a caller gets the same answer for an id that exists and for one that does
 * not.
 */
#include "app/content_handlers.hpp"

namespace folio::app {

void PostType::Get(frame::Context&) const {}
void PostType::List(frame::Context&) const {}
void PostType::Create(frame::Context&) const {}
void PostType::Update(frame::Context&) const {}
void PostType::Delete(frame::Context&) const {}

void PageType::Get(frame::Context&) const {}
void PageType::List(frame::Context&) const {}
void PageType::Create(frame::Context&) const {}
void PageType::Update(frame::Context&) const {}
void PageType::Delete(frame::Context&) const {}

void LabelType::Get(frame::Context&) const {}
void LabelType::List(frame::Context&) const {}
void LabelType::Create(frame::Context&) const {}
void LabelType::Update(frame::Context&) const {}
void LabelType::Delete(frame::Context&) const {}

}  // namespace folio::app

// The route table of /api/v1: four group registrars, called in the order label, page, post, user.
#pragma once

#include "frame/router.hpp"

namespace folio::app {

// Registers every route under /api/v1 on `router`. Builds the captcha gate, which reads the
// captcha settings now.
void RegisterRoutes(frame::Router& router);

void registerLabelRoutes(frame::RouteGroup& api_v1_group);
void registerPageRoutes(frame::RouteGroup& api_v1_group);
void registerPostRoutes(frame::RouteGroup& api_v1_group);
void registerUserRoutes(frame::RouteGroup& api_v1_group);

}  // namespace folio::app

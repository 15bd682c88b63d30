/*
 * Reports success at once: it opens nothing and cannot fail.
 */
#include "app/database_step.hpp"

namespace folio::app {

folio::Result<void> InitDatabaseStep() { return folio::Ok(); }

}  // namespace folio::app

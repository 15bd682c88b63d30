// Start-up step 5: open and migrate the database before any port is opened.
#pragma once

#include "frame/result.hpp"

namespace folio::app {

// Fails with the database's error; the entry then exits with status 2.
folio::Result<void> InitDatabaseStep();

}  // namespace folio::app

// folio-admin: the operator's command for what has no HTTP route (identity providers, session
// pruning, accounts). It uses the server's settings and persistence code on the server's database.
#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string>

namespace folio::app {

// Exit statuses: success, a failed operation, a command line that cannot be run.
inline constexpr int kAdminOk = 0;
inline constexpr int kAdminFailed = 1;
inline constexpr int kAdminUsage = 2;

// Runs one command line (`args` without the program name): reads a client secret or a password
// from `in` when asked to, writes results to `out` and a one-line reason for a failure to `err`,
// and returns the exit status. The database is opened only for a command that needs it; a SQLite
// file must already exist. No client secret or password is ever written out.
int RunAdmin(std::span<const std::string> args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace folio::app

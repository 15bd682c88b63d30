// folio-admin: the same settings as the server (.env in the working directory, then the
// environment), then one command.
#include <iostream>
#include <string>
#include <vector>

#include "app/admin_commands.hpp"
#include "frame/dotenv.hpp"
#include "frame/process_state.hpp"

int main(int argc, char** argv) {
  // The owner of the database and the hooks; nothing else runs, so it ends with the command.
  folio::frame::ProcessState state;
  folio::frame::LoadDotenv(".env");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = folio::app::RunAdmin(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return status;
}

#include "frame/dotenv.hpp"
#include "frame/env.hpp"
#include "frame/log.hpp"

int main() {
  folio::frame::LoadDotenv(".env");
  folio::frame::SetDevMode(folio::frame::Env.Get("MODE", "prod") == "dev");
  return 0;
}

// Compiled with only the persistence library's include directories: an account header, above
// persistence, must not be found.
#include "accounts/user_service.hpp"

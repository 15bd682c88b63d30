// Compiled with only the persistence library's include directories: its own headers are seen.
#include "persistence/database.hpp"

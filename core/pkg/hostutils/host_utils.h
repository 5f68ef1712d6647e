// Program name and date, with the same rules as the logger's file naming,
// so that "getlogs" finds today's log file.
#pragma once

#include <string>

namespace utils {

// The first word of the command line (the program's path as started) after
// its last path separator.
std::string GetAppName();

// Today's local date, YYYY-MM-DD.
std::string GetTimeNowDate();

}  // namespace utils

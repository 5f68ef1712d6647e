// Every log message is one line whatever it carries (client texts, server
// answers, command output): control characters are written as escapes, "\n",
// "\r", "\x1b", "\u0085", so no text can end a line or start a forged one.
// Tabs stay; a backslash stays as it is (Windows paths).
#pragma once

#include <string>
#include <string_view>

namespace elog {

std::string EscapeControls(std::string_view msg);

}  // namespace elog

// P::Info: one line on standard output, never in the log file:
//   [YYYY-MM-DD HH:MM:SS.mmm] [source/path.cpp:LINE] message
// A text message with arguments is a format (as elog's); without arguments
// it is printed as it is; any other value in its default text form.
#pragma once

#include <source_location>
#include <string>

#include "pkg/elog/elog.h"

namespace P {

std::string Line(const std::source_location& loc, const std::string& msg);
void Print(const std::string& line);

template <class M, class... A>
struct Info {
  Info(const M& msg, const A&... a, std::source_location loc = std::source_location::current()) {
    std::string text;
    if constexpr (elog::detail::TextLike<M>) {
      if constexpr (sizeof...(A) > 0) {
        text = elog::detail::Format(std::string_view(msg), {elog::detail::MakeArg(a)...});
      } else {
        text = std::string(std::string_view(msg));
      }
    } else {
      text = elog::detail::ToText(msg);
    }
    Print(Line(loc, text));
  }
};
template <class M, class... A>
Info(const M&, const A&...) -> Info<M, A...>;

}  // namespace P

// Reading JSON that comes from outside the program (pasted texts, answers,
// frames, files read back).
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace text {

// The parser itself does not recurse, but copying, comparing or dumping a
// value does, once per level: a text of a few hundred KB of "[" would
// overflow the stack there. Nothing the client reads nests anywhere near this.
inline constexpr int kMaxJsonDepth = 64;

// The parsed value, or a discarded value when the text is not JSON or holds
// more than maxDepth levels of arrays and objects.
template <class J = nlohmann::ordered_json>
J parseJson(std::string_view text, int maxDepth = kMaxJsonDepth) {
  struct TooDeep {};
  try {
    return J::parse(
        text.begin(), text.end(),
        [maxDepth](int depth, typename J::parse_event_t event, J&) {
          // depth counts the levels around the one starting here
          const bool opens =
              event == J::parse_event_t::object_start || event == J::parse_event_t::array_start;
          if (opens && depth >= maxDepth) throw TooDeep{};
          return true;
        },
        false);
  } catch (const TooDeep&) {
    return J(J::value_t::discarded);
  }
}

}  // namespace text

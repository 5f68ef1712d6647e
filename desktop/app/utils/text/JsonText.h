// Reading JSON that comes from outside the program (pasted texts, answers,
// frames, files read back), and what its values read as where the client
// shows, compares or sends them as text.
#pragma once

#include <QString>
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

// The text form of a value, the same on every screen:
// - null (or a discarded value): the empty text; a text: itself;
// - true and false: "true" and "false";
// - an integer: its decimal digits (the whole unsigned range too);
// - another number: a whole one below 1e15 as its digits and ".0" ("3.0",
//   as the service's own clients print it), any other the shortest digits
//   that read back as the same number ("0.1", "1e+20");
//   Whole::Plain leaves the ".0" off ("3"), for counts and amounts;
// - a list or a map: compact JSON, broken UTF-8 replaced (never throws).
enum class Whole { Decimal, Plain };
QString jsonText(const nlohmann::ordered_json& v, Whole whole = Whole::Decimal);

// A text member only: any other value reads as the empty text.
QString jsonString(const nlohmann::ordered_json& v);

}  // namespace text

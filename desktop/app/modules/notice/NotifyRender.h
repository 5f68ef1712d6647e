// What a notice map shows and does: its title and text in the user's
// language (a translated template when the notice names a known one, else
// the service's own texts by locale), and its action link, which opens only
// as a page of the client ("app://") or a web address (http/https).
#pragma once

#include <QString>
#include <optional>

#include <nlohmann/json.hpp>

namespace notice {

using Json = nlohmann::ordered_json;

class NotifyRender {
 public:
  static QString title(const Json& notice);
  static QString content(const Json& notice);

  // value: a text, or locale code -> text; fallback: the notice's default
  // language (none: "zh_TW" is the last named choice).
  static QString _pickLocaleString(const Json& value, const std::optional<QString>& fallback);
  static QString _locale();
  static QString _interpolate(QString templ, const Json& data);

 private:
  static QString pick(const Json& notice, const char* suffix, const char* key);
};

class NotificationAction {
 public:
  static bool isInternal(const QString& link);
  static QString actionLabelKey(const QString& link);
  // The client route of an "app://" link; empty when it names none.
  static QString internalRoute(const QString& link);
  static bool _openInternal(const QString& route);
  // Handled: a known client page opened (or already shown), or a web address
  // the system accepted. Anything else is logged and left alone.
  static bool open(const QString& link);
};

// An id the service sent as an integer (or a text holding one).
std::optional<qint64> integerId(const Json& notice);

}  // namespace notice

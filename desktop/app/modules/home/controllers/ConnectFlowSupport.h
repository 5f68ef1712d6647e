// Small helpers that the connect flow's files share: texts and members of
// the JSON the flow builds and reads, the clock, and error texts for logs.
#pragma once

#include <QString>
#include <exception>
#include <initializer_list>
#include <string>

#include "app/core/async/Clock.h"
#include "app/global/controller/JsonRead.h"

namespace connectflow {

using Json = ctl::Json;

inline qint64 nowMs() { return async::Clock::instance().nowMs(); }

inline QString tx(const Json& v) { return ctl::jtext(v); }

inline std::string s(const QString& t) { return t.toStdString(); }

// The member, or the first of the others that the map has.
inline Json firstOf(const Json& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (ctl::jhas(m, k) && !ctl::jget(m, k).is_null()) return ctl::jget(m, k);
  return Json();
}

// The text of a caught exception for a log line.
QString errorForLog(const std::exception_ptr& e);

}  // namespace connectflow

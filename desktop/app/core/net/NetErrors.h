// Failures of the service API client: transport errors told apart by kind,
// the service's result codes, and the device endpoints' contract failures.
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "app/utils/text/Text.h"

namespace net {

using Json = nlohmann::ordered_json;

enum class ErrorKind {
  connectionTimeout,
  sendTimeout,
  receiveTimeout,
  badCertificate,
  badResponse,  // a status outside 200..299; the reply is kept
  cancelled,
  connectionError,
  unknown,  // see inner
};

QString kindName(ErrorKind kind);

// The reply of a request as the client reads it.
struct Reply {
  int status = 0;
  QByteArray raw;
  Json body;  // decoded JSON, or the raw text as a JSON string when it is not JSON
};

class TransportError : public std::exception {
 public:
  TransportError(ErrorKind kind, QString message, QString inner = {});

  ErrorKind kind;
  QString message;
  QString inner;             // text of the inner error, empty when none
  bool innerSocket = false;  // inner error is a socket failure
  bool innerTls = false;     // inner error is a TLS handshake failure
  std::optional<Reply> reply;
  QString method;
  QString path;

  // message and inner text joined by one space
  QString text() const;
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

class ApiException : public std::exception {
 public:
  ApiException(qint64 code, QString message) : code(code), message(std::move(message)) {}
  qint64 code;
  QString message;
  QString text() const;
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

class ApiEndpointException : public std::exception {
 public:
  ApiEndpointException(QString stage, QString reason) : stage(std::move(stage)), reason(std::move(reason)) {}
  QString stage;
  QString reason;
  QString text() const { return "ApiEndpointException(" + stage + ": " + reason + ")"; }
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

// The text of any failure as the logs print it.
QString errorText(std::exception_ptr e);

// Removes URLs, collapses white space and cuts long texts for log lines.
using text::shortText;

// The integer "code" of a service reply: an integer, or a text that reads as
// one once trimmed; none when absent or anything else.
std::optional<qint64> replyCode(const Json& body);

}  // namespace net

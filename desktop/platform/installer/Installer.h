// Checking a downloaded program's code signature and starting it as a
// program of its own. On Windows these are the system's signature check
// (accepting only the publisher of the running client) and a shell start of
// the file by its path. This platform has neither, so the stand-in checks a
// signature block of our own and records the start request instead of
// running a Windows installer.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace platform {

// The stand-in's signature block, appended to the signed file:
//   payload || Ed25519 signature (64 bytes) || "BRIMOSG1"
// The signature covers "brimo-installer-v1:" followed by the SHA-256 digest
// of the payload, under the publisher's key.
inline constexpr char kSignatureMagic[] = "BRIMOSG1";
inline constexpr char kSignatureContext[] = "brimo-installer-v1:";

struct SignatureCheck {
  bool trusted = false;
  QString error;  // why not, when not
};

// publisherKey: the raw 32-byte Ed25519 key of the accepted publisher. An
// empty or malformed key trusts nothing.
SignatureCheck verifyCodeSignature(const QString& path, const QByteArray& publisherKey);

struct ProgramStart {
  bool started = false;
  QString error;  // the platform's refusal
};

// Starts the file by its path alone, with no arguments and no command
// interpreter. May block until the system took the request.
ProgramStart startProgram(const QString& path);

// Tests: replace the starter (empty: the platform's own).
using ProgramStarter = std::function<ProgramStart(const QString& path)>;
void setProgramStarter(ProgramStarter starter);

// Where the stand-in records the start requests (one line each).
QString programStartRecordPath();

}  // namespace platform

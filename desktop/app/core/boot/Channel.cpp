/*
 * Takes the channel code from a small text file under the common application data root and stores
 * it as the installed channel. Control runs from the path through a size-limited read and strict
 * UTF-8 decoding to a pattern check. A missing, oversized or malformed file keeps the current
 * code, while a blank one clears it.
 */
#include "app/core/boot/Channel.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include "app/config/Conf.h"
#include "platform/Platform.h"

namespace {
constexpr qint64 kMaxChannelFile = 256;
}

QString installedChannelPath() {
  QString root = platform::commonAppDataRoot();
  while (root.endsWith('\\') || root.endsWith('/')) root.chop(1);
#ifdef Q_OS_WIN
  return root + QStringLiteral("\\BrimoVPN\\channel.txt");
#else
  return root + QStringLiteral("/BrimoVPN/channel.txt");
#endif
}

QString resolveInstalledChannel(const QString& current, const QString& contents) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,50}$"));
  const QString trimmed = contents.trimmed();
  if (trimmed.isEmpty()) return QString();
  return pattern.match(trimmed).hasMatch() ? trimmed : current;
}

QString readInstalledChannel(const QString& current, const QString& filePath) {
  QFile f(filePath);
  if (!f.exists() || f.size() > kMaxChannelFile) return current;
  if (!f.open(QIODevice::ReadOnly)) return current;
  // Asking for 257 bytes exposes a file that grew past 256 after the size check.
  const QByteArray bytes = f.read(kMaxChannelFile + 1);
  if (bytes.size() > kMaxChannelFile) return current;
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decode(bytes);
  if (decode.hasError()) return current;
  return resolveInstalledChannel(current, text);
}

void loadInstalledChannel() {
  setInstalledChannel(readInstalledChannel(installedChannel(), installedChannelPath()));
}

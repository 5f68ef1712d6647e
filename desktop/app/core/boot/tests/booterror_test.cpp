/*
 * Checks how a boot failure is classified and put into words. Tables of inputs run through the
 * conversion from exception text to error type, the details text of an error, and the lookup of
 * titles, causes and actions by language. The tests share no state and wait for nothing, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include "app/core/boot/BootError.h"

namespace {

TEST(BootError, FromExceptionTable) {
  using T = BootErrorType;
  struct Case {
    const char* text;
    std::optional<T> fallback;
    T expected;
  };
  // Text that names a cause beats the fallback: "cannot load sqlite3.dll" gives sqliteInit
  // although storageAccess is offered. The fallback counts when the text gives no sign, as with
  // the timeout; without one the type is unknown.
  const Case cases[] = {
      {"SQLite open failed: permission denied", std::nullopt, T::sqliteInit},
      {"cannot load sqlite3.dll", T::storageAccess, T::sqliteInit},
      {"Access denied to the folder", T::sqliteInit, T::storageAccess},
      {"PathAccessException: cannot open", std::nullopt, T::storageAccess},
      {"TimeoutException after 5 s", T::storageAccess, T::storageAccess},
      {"TimeoutException after 5 s", std::nullopt, T::unknown},
      {"FileSystemException: C:\\Windows\\Temp missing", T::storageAccess, T::windowManager},
      {"window creation failed", std::nullopt, T::windowManager},
  };
  for (const Case& c : cases) {
    const BootError e = BootError::fromException(c.text, c.fallback);
    EXPECT_EQ(e.type, c.expected) << c.text;
    EXPECT_EQ(e.message, c.text);
  }
  EXPECT_EQ(bootErrorTypeText(T::daemonNotResponding), "BootErrorType.daemonNotResponding");
}

TEST(BootError, DetailsText) {
  // Single-digit parts show the padding: month 3 becomes 03 and 8 ms becomes .008.
  const BootError e("boom", BootErrorType::daemonStart, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 8)));
  EXPECT_EQ(e.detailsText(), "stage: daemonStart\ntime: 2026-03-04T05:06:07.008\nerror: boom");
}

TEST(BootErrorL10n, TextsPerLanguage) {
  using namespace BootErrorL10n;
  struct Case {
    const char* key;
    const char* lang;
    const char* text;
  };
  const Case cases[] = {
      {"title", "en", "Application failed to start"},
      {"title", "zh", "應用啟動失敗"},
      {"title", "ru", "Не удалось запустить приложение"},
      {"btn_exit", "fr", "Exit"},  // any other language: English
      {"no_such_key", "ru", "no_such_key"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t(c.key, c.lang), QString::fromUtf8(c.text)) << c.key << " " << c.lang;
  EXPECT_EQ(titleFor(BootErrorType::noAdmin, "ru"), "Требуются права администратора");
  EXPECT_EQ(causesFor(BootErrorType::daemonStart, "en"),
            QStringList({"Antivirus blocking the service", "Missing administrator privileges",
                         "Port 35999 occupied"}));
  EXPECT_EQ(
      actionsFor(BootErrorType::noAdmin, "en").last(),
      "For permanent fix: Right-click shortcut → Properties → Advanced → Check \"Run as administrator\"");
  EXPECT_EQ(actionsFor(BootErrorType::unknown, "zh").size(), 2);
  // Pins the number of text keys; adding or removing one means changing 33 here.
  EXPECT_EQ(keys().size(), 33);

  struct Lang {
    const char* tag;
    const char* lang;
  };
  // Region, script, separator and letter case do not matter: zh_CN and zh-Hant-TW both give zh. A
  // language without texts of its own, such as de_DE, gives en.
  for (const Lang l : {Lang{"zh-Hant-TW", "zh"}, Lang{"zh_CN", "zh"}, Lang{"ru-RU", "ru"}, Lang{"RU", "ru"},
                       Lang{"en-US", "en"}, Lang{"de_DE", "en"}}) {
    EXPECT_EQ(detectLang(l.tag), l.lang) << l.tag;
  }
}

}  // namespace

// The log upload asks the real core for its log over the control socket:
// a core log of more than 2,097,152 characters goes up as its newest
// 2,097,152; a second upload while the first waits for the core fails.
#include <QDate>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "../../../global/manager/tests/CoreSandbox.h"
#include "app/core/locator/ServiceLocator.h"
#include "app/global/manager/ServiceController.h"
#include "app/global/manager/ServiceManager.h"
#include "app/global/manager/WebSocketManager.h"
#include "app/core/services/ApiPaths.h"
#include "app/i18n/AppTranslation.h"
#include "app/modules/account/SettingsController.h"
#include "app/ui/UiFeedback.h"
#include "app/utils/log/P.h"

using Json = ctl::Json;

namespace {

TEST(LogUploadCore, TheCoreIsAskedOverTheControlSocketAndTheNewestEndIsSent) {
  CoreSandbox box;
  ServiceController controller;
  ServiceManager::setLimits(5000, 45000);
  ASSERT_TRUE(syncWait(controller.startService()));
  ManualLinkClock clock;
  WebSocketManager link(clock);
  WebSocketManager::Hooks hooks;
  hooks.startService = [&]() -> QCoro::Task<bool> { co_return co_await controller.startService(); };
  hooks.runtimeFilesPresent = []() -> QCoro::Task<bool> { co_return true; };
  hooks.openSplash = [] {};
  link.setHooks(hooks);
  link.connect();
  ASSERT_TRUE(pumpUntil([&] { return link.isConnected(); }, 10000));

  // The core's log of the day, grown past the cap; the marker is the newest line.
  ASSERT_TRUE(pumpUntil([&] { return !box.coreLog().isEmpty(); }, 5000));
  const QString logPath =
      box.dir() + "/home/.brimovpnlog/brimocore.exe-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
  {
    QFile f(logPath);
    ASSERT_TRUE(f.open(QIODevice::Append));
    const QByteArray line(99, 'x');
    for (int i = 0; i < 30'000; ++i) f.write(line + "\n");
    f.write("newest-line-of-the-core\n");
  }

  Tr::setLocale("en_US");
  SettingsController s;
  std::vector<std::pair<QString, Json>> sent;
  s.post = [&](const QString& path, Json body) -> QCoro::Task<Json> {
    sent.emplace_back(path, body);
    co_return Json::object();
  };
  s.requestLogs = [&]() { return link.requestLogs(); };
  QSignalSpy toast(&UiFeedback::instance(), &UiFeedback::toast);
  auto first = s.uploadLogs();
  auto second = s.uploadLogs();  // while the first waits for the core's answer
  ASSERT_TRUE(pumpUntil([&] { return toast.count() == 2; }, 10000));
  syncWait(std::move(first));
  syncWait(std::move(second));
  EXPECT_EQ(toast[0][1].toString(), Tr::t("log_no")) << "one log request at a time";
  EXPECT_EQ(toast[1][1].toString(), Tr::t("log_ok"));
  const auto upload = std::find_if(sent.begin(), sent.end(),
                                   [](const auto& p) { return p.first == services::ApiPaths::logUpload; });
  ASSERT_NE(upload, sent.end());
  const QString logs = QString::fromStdString(upload->second["logs"].get<std::string>());
  EXPECT_EQ(logs.size(), SettingsController::kMaxLogChars);
  EXPECT_TRUE(logs.contains("newest-line-of-the-core"));
  EXPECT_FALSE(logs.startsWith("[")) << "the oldest lines were cut";
  link.close();
}

}  // namespace

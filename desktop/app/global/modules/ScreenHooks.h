// The start-up hooks of the home shell's screen controllers (settings, user
// info, web page, sign-in). The controllers call these from their own
// onInit/onClose; only the settings hook does real work.
#pragma once

#include <QString>
#include <functional>

class QObject;

namespace platform {
class LaunchAtStartup;
}

namespace ScreenHooks {

// Settings: keeps the preference "APP_THEME" at "dark" and answers the theme
// the page shows ("dark").
QString getTheme();
// Settings: points the launch-at-log-on facility at this program (APP_NAME
// and the running executable) and answers whether it is on.
bool _initAutoStart();
// The facility the settings switch turns on and off after _initAutoStart.
platform::LaunchAtStartup& launchAtStartup();

// onInit of SettingsController: getTheme, then _initAutoStart, each result
// handed to its setter. The caller does not wait: both run on the next
// event-loop turn (at once without an application), and not at all once
// `controller` is gone.
void settingsOnInit(QObject* controller, std::function<void(const QString&)> setSelectedTheme,
                    std::function<void(bool)> setAutoStartEnabled);

// onInit / onClose of LoginController: their log lines.
void loginOnInit();
void loginOnClose();

// UserinfoController and WebController run the base start-up only.
inline void userinfoOnInit() {}
inline void webOnInit() {}

}  // namespace ScreenHooks

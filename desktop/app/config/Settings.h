// Deployment settings of the desktop client: a "desktop.settings" file of
// KEY=VALUE lines beside the program, each key overridable by an environment
// variable of the same name. Values are never logged by this module.
//
// Adding a key is one line in SettingKeys.h: a Key with its shipped default.
#pragma once

#include <QString>
#include <QStringList>

namespace conf {

struct Key {
  const char* name;
  const char* shipped;  // the value used when neither file nor environment sets it
};

// The value of the key: environment, else the settings file, else the default.
QString value(const Key& key);
int intValue(const Key& key);
// A comma-separated value split into trimmed, non-empty items.
QStringList listValue(const Key& key);

// Folder of the running program and the settings file in it
// (BRIMO_DESKTOP_SETTINGS_FILE names another file).
QString programDir();
QString settingsFilePath();

// Reads the settings file again (tests rewrite it between cases).
void reload();

}  // namespace conf

#include "app/config/SettingKeys.h"

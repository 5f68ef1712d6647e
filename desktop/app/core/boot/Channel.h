// The installed channel code that the installer leaves for the client.
#pragma once

#include <QString>

QString installedChannelPath();
QString resolveInstalledChannel(const QString& current, const QString& contents);
QString readInstalledChannel(const QString& current, const QString& filePath);
void loadInstalledChannel();  // sets installedChannel() (app/config/Conf.h)

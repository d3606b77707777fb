#include "platform/settings.h"

#include <QSettings>

std::string GetSetting(const std::string& key, const std::string& fallback) {
    QSettings settings(QStringLiteral("TessmarkV40"), QStringLiteral("TessmarkV40"));
    const QVariant value = settings.value(QString::fromStdString(key));
    return value.isValid() ? value.toString().toStdString() : fallback;
}

int PutSetting(const std::string& key, const std::string& value) {
    QSettings settings(QStringLiteral("TessmarkV40"), QStringLiteral("TessmarkV40"));
    settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    settings.sync();
    return settings.status() == QSettings::NoError ? 0 : -1;
}

#include "platform/json.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

void Flatten(const QJsonObject& object, const std::string& prefix,
             std::map<std::string, std::string>& fields) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string name = prefix + it.key().toStdString();
        const QJsonValue value = it.value();
        switch (value.type()) {
            case QJsonValue::String:
                fields[name] = value.toString().toStdString();
                break;
            case QJsonValue::Double:
                fields[name] = QByteArray::number(value.toDouble(), 'g', 17).toStdString();
                break;
            case QJsonValue::Bool:
                fields[name] = value.toBool() ? "true" : "false";
                break;
            case QJsonValue::Object:
                Flatten(value.toObject(), name + ".", fields);
                break;
            default:
                break;
        }
    }
}

}  // namespace

bool FlatJsonFields(std::string_view line, std::map<std::string, std::string>& fields) {
    fields.clear();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(line.data(), static_cast<qsizetype>(line.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    Flatten(document.object(), "", fields);
    return true;
}

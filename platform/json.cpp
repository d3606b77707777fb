/*
 * Turns one line of JSON into a flat map from names to text. FlatJsonFields first has WithinLimits
 * scan the raw bytes, then gives the line to Qt's parser, and then has Flatten walk the resulting
 * objects recursively. The scan has to come first, because it bounds both the parser's work and
 * the depth of Flatten's recursion. The map is cleared at the start and filled only after the
 * checks, so a refusal leaves it empty.
 */
#include "platform/json.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace {

// Whether `line` stays within JSON_FIELD_DEPTH and JSON_FIELD_LIMIT, told from its brackets and
// colons outside strings. What it says of a line that is no JSON at all does not matter: the
// parser refuses that.
bool WithinLimits(std::string_view line) {
    int depth = 0;
    std::size_t members = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string
            // and brackets after it stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                // The eighth open level passes, the ninth is refused.
                if (++depth > JSON_FIELD_DEPTH)
                    return false;
                break;
            case '}':
            case ']':
                --depth;
                break;
            case ':':
                // Outside strings, JSON has one colon per member, so colons count members without
                // parsing.
                if (++members > JSON_FIELD_LIMIT)
                    return false;
                break;
            default:
                break;
        }
    }
    return true;
}

void Flatten(const QJsonObject& object, const std::string& prefix,
             std::map<std::string, std::string>& fields) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A name takes no fewer UTF-8 bytes than UTF-16 units: a long one is not even converted.
        if (static_cast<std::size_t>(it.key().size()) > JSON_NAME_CHARS)
            continue;
        const std::string key = it.key().toStdString();
        // Catches names short in UTF-16 but long in UTF-8: 40 times "ä" is 40 units but 80 bytes.
        if (key.size() > JSON_NAME_CHARS)
            continue;
        const std::string name = prefix + key;
        const QJsonValue value = it.value();
        switch (value.type()) {
            case QJsonValue::String:
                fields[name] = value.toString().toStdString();
                break;
            case QJsonValue::Double:
                // 17 significant digits bring a double back exactly; 5 is written "5", 0.1 as
                // "0.10000000000000001".
                fields[name] = QByteArray::number(value.toDouble(), 'g', 17).toStdString();
                break;
            case QJsonValue::Bool:
                fields[name] = value.toBool() ? "true" : "false";
                break;
            case QJsonValue::Object:
                // {"a":{"b":1}} gives "a.b" = "1"; an empty inner object leaves no field.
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
    if (!WithinLimits(line))
        return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(line.data(), static_cast<qsizetype>(line.size())), &error);
    // An array at the top level parses without error, so the object test is needed as well.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    Flatten(document.object(), "", fields);
    return true;
}

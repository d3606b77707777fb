#include "platform/pattern.h"

#include <QRegularExpression>
#include <QString>

struct UserPattern::Compiled {
    QRegularExpression expression;
};

UserPattern::UserPattern(const std::string& pattern) : compiled_(std::make_unique<Compiled>()) {
    // Settings at the very start of a pattern can only lower PCRE2's limits, never raise them
    // past its defaults; they hold for the JIT-compiled pattern too. A later setting of the same
    // limit in the user's own pattern takes its place, still no higher than those defaults.
    const std::string bounded =
        "(*LIMIT_MATCH=" + std::to_string(PATTERN_MATCH_LIMIT) + ")" + pattern;
    compiled_->expression.setPattern(
        QString::fromLatin1(bounded.data(), static_cast<qsizetype>(bounded.size())));
    if (!compiled_->expression.isValid()) {
        // The offset as the user counts it, in their own pattern.
        const qsizetype offset = compiled_->expression.patternErrorOffset() -
                                 static_cast<qsizetype>(bounded.size() - pattern.size());
        error_ = compiled_->expression.errorString().toStdString();
        if (offset >= 0)
            error_ += " at offset " + std::to_string(offset);
    }
}

UserPattern::~UserPattern() = default;

UserPattern::Search UserPattern::Find(const std::string& text, std::vector<Span>& spans) const {
    spans.clear();
    if (!error_.empty())
        return Search::NotFound;
    const QRegularExpressionMatch match = compiled_->expression.match(
        QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    // A search that ended in an error (a limit reached) gives a match that is not valid; one that
    // found nothing gives a valid one without a match.
    if (!match.isValid())
        return Search::TooMuchWork;
    if (!match.hasMatch())
        return Search::NotFound;
    for (int group = 0; group <= compiled_->expression.captureCount(); ++group) {
        Span span;
        span.matched = match.capturedStart(group) >= 0;
        if (span.matched) {
            span.start = static_cast<std::size_t>(match.capturedStart(group));
            span.length = static_cast<std::size_t>(match.capturedLength(group));
        }
        spans.push_back(span);
    }
    return Search::Found;
}

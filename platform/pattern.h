// Regular expressions the user writes into a setting, run on texts the program reads (a sensor's
// identification): Perl-compatible (PCRE2, as Qt reads them), over the text byte for byte, every
// byte one character (a pattern's bytes too, so that a pattern matches the bytes it was written
// with). The work of one search is bounded: a pattern that backtracks without end on a text ends
// its search at the bound instead of holding the program (and the serial line) for minutes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The most steps one search may take: far beyond what any sensible pattern needs on a line of
// text (a few thousand), reached in milliseconds.
constexpr unsigned long PATTERN_MATCH_LIMIT = 1000000;

class UserPattern {
  public:
    explicit UserPattern(const std::string& pattern);
    ~UserPattern();
    UserPattern(const UserPattern&) = delete;
    UserPattern& operator=(const UserPattern&) = delete;

    // "" when the pattern can be used, else what is wrong with it (and where).
    const std::string& error() const { return error_; }

    enum class Search { Found, NotFound, TooMuchWork };
    // Where a match or one of its groups lies in the text; `matched` false for a group that took
    // no part in the match.
    struct Span {
        std::size_t start = 0;
        std::size_t length = 0;
        bool matched = false;
    };
    // The first match in `text`: with Found, `spans` holds the whole match and then each group.
    // TooMuchWork when the search reached PATTERN_MATCH_LIMIT (or PCRE2's other limits) before it
    // could tell; NotFound also for a pattern that cannot be used.
    Search Find(const std::string& text, std::vector<Span>& spans) const;

  private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
    std::string error_;
};

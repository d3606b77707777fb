// The progress line of `tessmark` on a terminal: percent, bytes per second on the line and time
// left, for the read-out, the restore and the download.
#pragma once

#include <cstdio>
#include <string>

// The line's text for `done` of `total` steps after `seconds`, `bytes` moved on the line since the
// start: " 37%   1843 B/s   0:12 left". Before the first step the rate and the time left are
// not known yet and show as "-".
std::string FormatProgress(int done, int total, double seconds, long long bytes);

// Draws the progress line on `terminal` with a carriage return and takes it away again before the
// status log writes to the same terminal.
class ProgressLine {
  public:
    // `sharesLog`: the status log goes to the same terminal (standard output is one too).
    ProgressLine(std::FILE* terminal, bool sharesLog);

    // A step of ShowProgress: done of total; 0 starts a run, 0 of 1 is idle and takes the line
    // away.
    void Step(int done, int total);
    // Call before the status log writes `text`, and After with it once it is written.
    void BeforeLog();
    void AfterLog(const std::string& text);
    // Takes the line away.
    void Clear();

  private:
    void Draw();

    std::FILE* terminal_;
    bool sharesLog_;
    bool drawn_ = false;
    // The log's cursor is at the start of a line: only then may the line be drawn on a shared
    // terminal, since clearing it clears the whole terminal line.
    bool atLineStart_ = true;
    bool running_ = false;
    int done_ = 0;
    int total_ = 1;
    double startS_ = 0;
    long long startBytes_ = 0;
};

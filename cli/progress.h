// The progress line of `tessmark` on a terminal: the text of the window's progress bar (percent,
// rate on the line and time left, sensor/rate.h), for the read-out, the restore and the download.
#pragma once

#include <cstdio>
#include <string>

#include "sensor/rate.h"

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
    TransferMeter meter_;
};

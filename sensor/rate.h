// Percent, transfer rate and time left of a read-out, a restore or a download: the one text that
// the window's progress bar and tessmark's progress line both show.
#pragma once

#include <string>

// "34 % · 11.5 kB/s · 0:42 left" for `done` of `total` steps after `seconds`, with `bytes` moved
// on the line meanwhile. Before the first step (or before any time has passed) the rate and the
// time left are not known yet, and the text is the percentage alone: "0 %".
std::string ProgressText(int done, int total, double seconds, long long bytes);

// One run measured from its start: the time and the bytes moved on the serial line since then.
class TransferMeter {
  public:
    void Start();
    std::string Text(int done, int total) const;

  private:
    double startS_ = 0;
    long long startBytes_ = 0;
};

// Time: a monotonic clock in seconds, and waits that do not keep a core busy.
#pragma once

// Seconds since an arbitrary start, from a monotonic clock; callers use differences.
double Timer();
// Holds the calling thread for `seconds` of Timer() time without processing events; it sleeps.
void Delay(double seconds);
// Sleeps for at most `seconds` of Timer() time, in real time never more than 5 ms per call.
// For wait loops that process events between sleeps.
void NapBriefly(double seconds);
// The real time that `seconds` of Timer() time take (tests may run the clock faster).
double RealDuration(double seconds);

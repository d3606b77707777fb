// How an operation ended: one value, decided where the operation decides it.
//
// Every operation (connect, read-out, restore, download, update, job check) returns one. The text
// that ends its part of the status log is appended from it, its service record's result is derived
// from it, and tessmark's exit status is derived from it; none of them is read back from the log.
#pragma once

#include <string>
#include <utility>

enum class Result {
    Success,    // the operation did what it is for
    Failure,    // it did not; the sensor may have been changed (the log tells how far it got)
    NoPort,     // the port could not be opened; nothing reached the sensor
    Cancelled,  // stopped by the technician's choice (no file chosen, a question answered no,
                // Ctrl-C) before anything that changes the sensor was sent
};

struct Outcome {
    Result result = Result::Failure;
    std::string reason;  // a failure's cause in a few words; empty for a success

    bool ok() const { return result == Result::Success; }

    static Outcome Success() { return {Result::Success, {}}; }
    static Outcome Failure(std::string why) { return {Result::Failure, std::move(why)}; }
    static Outcome NoPort(std::string why) { return {Result::NoPort, std::move(why)}; }
    static Outcome Cancelled(std::string why) { return {Result::Cancelled, std::move(why)}; }
};

// The service record's word for a result: "success", "failure" (a port that could not be opened
// included) or "cancelled".
const char* RecordResultOf(Result result);

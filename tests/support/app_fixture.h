// Test fixture for the program's operations: real Qt widgets on the offscreen platform, the panels
// loaded from the resource file, pop-ups answered from queues, and the simulated sensor attached to
// port 1 through a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sim/sim.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_checks.h"

class AppTest : public ::testing::Test {
  protected:
    // Starts the program as start-up does (the connection check included). With a sensor, the
    // simulated sensor runs with `options`; `clockSpeed` speeds up the program's and the sensor's
    // clocks alike.
    void StartApp(sim::Options options = {}, double clockSpeed = 10.0, bool withSensor = true);
    // The same with the simulated sensor's default options and one planted fault.
    void StartApp(sim::Fault fault, double clockSpeed = 10.0) {
        sim::Options options;
        options.fault = fault;
        StartApp(options, clockSpeed);
    }
    void TearDown() override;

    // Attaches the simulated sensor with `options` to port 1 (a sensor there before is replaced:
    // a line plugged back in): its clock is the program's, and it is told what the program's serial
    // layer counts, so that the program's clock waits for it and for bytes on their way. Without a
    // link path the sensor gets a link of its own.
    void PlugInSensor(sim::Options options);

    // The status log's whole text, and the part appended since the last call of LogSince / start.
    std::string Log() const;
    std::string NewLog();
    void MarkLog();

    // Raises an event through the same dispatch as a real click.
    static void Commit(int panel, int control);
    static void RightClick(int panel, int control);

    // A fresh directory for this test's files, made by StartApp and removed by TearDown.
    std::filesystem::path Dir() const { return dir_.Path(); }
    std::string PathIn(const std::string& name) const { return (dir_ / name).string(); }

    // The folder of this test's own service record (XDG_DATA_HOME).
    std::filesystem::path DataHome() const { return dataHome_.Path(); }

    std::unique_ptr<sim::SimSensor> sensor;

  private:
    tmtest::ScratchDir dir_;
    tmtest::ScratchDir linkDir_;
    tmtest::ScratchDir dataHome_;  // holds the link that names the simulated sensor's line
    std::size_t mark_ = 0;
    double clockSpeed_ = 1.0;
};

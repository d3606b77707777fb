// Faults found by attacking the store and the serial-number checks from a shell: each case plants
// one fault around the simulated sensor and shows what the tool must not do.
#include "tests/cli/cli_fixture.h"

namespace {

const PageTable kAllPages = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

class RedTest : public CliTest {
  protected:
    // Power-cycles `target` once each time the log asks for a hardware reset, while alive.
    class Technician {
      public:
        Technician(RedTest& test, sim::SimSensor& target)
            : thread_([this, &test, &target] {
                  std::size_t seen = 0;
                  while (!done_) {
                      const std::string out = test.OutputSoFar();
                      std::size_t asks = 0;
                      for (std::size_t at = out.find("Waiting for HARDWARE RESET!");
                           at != std::string::npos;
                           at = out.find("Waiting for HARDWARE RESET!", at + 1))
                          ++asks;
                      if (asks > seen) {
                          seen = asks;
                          target.powerCycle();
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  }
              }) {}
        ~Technician() {
            done_ = true;
            thread_.join();
        }

      private:
        std::atomic<bool> done_{false};
        std::thread thread_;
    };
};

}  // namespace

// Sensor 00012345's update is cut short by its loader on one line; its parameters are in the
// store, the sensor sits in its boot loader. Carried to another line, it is silent at the start
// of a new update (so the check for an open update finds nothing by serial number); the job sends
// the program memory first, after which the sensor answers with its serial number. That answer
// must meet the open update: the half-updated sensor's cells must not become a new backup that
// is then restored and called a success.
TEST_F(RedTest, SilentSensorOfAnOpenUpdateIsNotUpdatedAnewOnAnotherLine) {
    sim::Options cut;
    cut.fault = {.kind = sim::FaultKind::LoaderErrorAtRecord, .atFrame = 0, .record = 5};
    StartSensor(cut);
    const Cells before = Distinct(3);
    sensor->setEeprom(before);
    const std::string job = WriteJob(0, 1, kAllPages);
    const Result first =
        Run({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("b1.dat")});
    ASSERT_EQ(first.exit, 1) << first.out << first.err;
    ASSERT_FALSE(sensor->firmwareComplete());
    sensor.reset();

    // The same sensor on another line, in its loader, its cells no longer its parameters.
    sim::Options moved;
    moved.linkPath = PathIn("other");
    moved.firmwareIncomplete = true;
    sim::SimSensor other(moved);
    const Cells lost = Distinct(55);
    other.setEeprom(lost);
    const std::string job2 = WriteJob(1, 1, kAllPages);
    Result second;
    {
        Technician technician(*this, other);
        Start({"update", "--port", PathIn("other"), "--job", job2, "--backup", PathIn("b2.dat")});
        second = Finish(120);
    }
    EXPECT_NE(second.exit, 0) << second.out << second.err;
    EXPECT_EQ(FrameCount(other, sim::CMD_READ_CELLS), 0u) << second.out;
    const Result history = Run({"history", "--serial", "00012345"});
    EXPECT_FALSE(Contains(history.out, "\tupdate\tfinished")) << history.out;
}

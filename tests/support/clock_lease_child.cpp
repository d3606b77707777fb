// The child's half of the clock lease (see clock_lease.h): linked only into the copy of
// `tessmark` the command-line tests run. Given a lease page, the program's clock takes its real
// time from it: it stands still whenever the test's deadline has passed.
#include <cstdlib>

#include "platform/testseam.h"
#include "tests/support/clock_lease.h"

namespace {

const bool installed = [] {
    const char* path = std::getenv(tmtest::kClockLeaseVariable);
    if (path == nullptr || *path == '\0')
        return false;
    tmtest::ClockLeasePage* page = tmtest::MapClockLease(path, false);
    if (page == nullptr)
        return false;
    testseam::SetClockSource([page] { return tmtest::LentSeconds(*page); });
    return true;
}();

}  // namespace

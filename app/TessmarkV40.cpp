// TessmarkV40: service tool for sensors on an RS-232 line.
#include "app/startup.h"
#include "platform/ui.h"

int main(int argc, char** argv) {
    if (StartUp(argc, argv) != 0) {
        CloseUserInterface();
        return -1;
    }
    RunUserInterface();
    const int code = ShutDown();
    CloseUserInterface();
    return code;
}

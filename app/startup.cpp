/*
 * Brings the program up and takes it down around the event loop that main runs in between.
 * Start-up registers the callbacks, loads four panels into shared handles, fills in start values
 * and ends with one connection attempt; the first failed load stops it with -1. Shutdown closes
 * the port before the panels go and resets the handles to 0.
 */
#include "app/startup.h"

#include <string>

#include "app/gate.h"
#include "com232/com232.h"
#include "gui/panels.h"
#include "platform/files.h"
#include "platform/ui.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"

int StartUp(int& argc, char** argv, const char* resourceFile) {
    if (InitUserInterface(argc, argv) == 0)
        return -1;
    RegisterCallbacks();
    const std::string file = resourceFile != nullptr ? resourceFile : RESOURCE_FILE;
    // A panel that cannot be loaded ends the program at once, silently.
    if ((MAINP = LoadPanel(0, file, MAINP_RESOURCE)) < 0)
        return -1;
    // FWUDP and INIFILEP are children of MAINP, so its handle must be valid first.
    if ((FWUDP = LoadPanel(MAINP, file, FWUDP_RESOURCE)) < 0)
        return -1;
    if ((INIFILEP = LoadPanel(MAINP, file, INIFILEP_RESOURCE)) < 0)
        return -1;
    if ((PASSWORDP = LoadPanel(0, file, PASSWORDP_RESOURCE)) < 0)
        return -1;
    SetPanelPos(FWUDP, CHILD_PANEL_TOP, CHILD_PANEL_LEFT);
    SetPanelPos(INIFILEP, CHILD_PANEL_TOP, CHILD_PANEL_LEFT);
    MakePortSelector(FWUDP, FWUDP_COMPORT);
    DisplayPanel(FWUDP);
    DisplayPanel(MAINP);

    UseWindowOperator();
    SetStartValues();

    std::string dir;
    GetProjectDir(dir);
    SetDir(dir);

    AppendStatusLog(RECOMMENDATION_LINE);
    SetUpPasswordEntry();
    for (int n = 1; n <= 16; ++n) {
        // Columns or rows 1 and 2 get the same zero-based number: n = 1 writes 0, n = 16 writes
        // 15.
        SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(n, 1), n - 1);
        SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(n, 2), n - 1);
    }
    // The editor's fields hold what the job file can carry.
    SetCtrlAttribute(INIFILEP, INIFILEP_COMMENT, ATTR_MAX_LENGTH, JOB_COMMENT_MAX);
    SetCtrlAttribute(INIFILEP, INIFILEP_SRECNAMEP, ATTR_MAX_LENGTH, RECORD_NAME_MAX);
    SetCtrlAttribute(INIFILEP, INIFILEP_SRECNAMEC, ATTR_MAX_LENGTH, RECORD_NAME_MAX);
    ProgressIdle();
    // The result is not looked at, so start-up succeeds without a sensor.
    ConnectSensor();
    return 0;
}

int ShutDown() {
    CloseSensorPort();
    DiscardPanel(PASSWORDP);
    DiscardPanel(MAINP);
    MAINP = FWUDP = INIFILEP = PASSWORDP = 0;
    return 0;
}

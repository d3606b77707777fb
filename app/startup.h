// Start-up and shutdown of the program.
#pragma once

// Starts the run-time and loads the panels from the resource file beside the executable (or
// `resourceFile` when given), sets the start values, writes the first status line, sets up the
// masked entry and the page table, and checks the connection once. Returns 0, or -1 when the
// run-time or a panel cannot be loaded (then nothing is shown).
int StartUp(int& argc, char** argv, const char* resourceFile = nullptr);
// Closes the serial port and discards the panels. Returns the exit code 0.
int ShutDown();
// Registers every callback name of the resource file.
void RegisterCallbacks();

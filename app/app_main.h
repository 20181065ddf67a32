#pragma once
// The manager with its windows: start-up, single instance, the main window and the event loop.
namespace qx::app {

// Registers the artwork in the resource system (once; any thread before the first window).
void InitAppResources();
// Makes the CJK font the application's font when it is installed.
void UseCjkFont();
int RunManager(int argc, char** argv);

}  // namespace qx::app

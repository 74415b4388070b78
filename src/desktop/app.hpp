// The process entry: installs logging, runs start-up, serves the UI and waits for the exit.
#pragma once

namespace kestrune::desktop {

// Runs the application until it is asked to quit; returns the process exit code.
int run_app();

}  // namespace kestrune::desktop

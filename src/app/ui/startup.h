#pragma once

// Starts the window program: single copy, main window, message loop. Returns the exit code.
int RunGui(int argc, char **argv);

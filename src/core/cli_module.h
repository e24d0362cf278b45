// The entry of the command line's working module, shared by the module and the program that
// loads it.
#pragma once

#define OLVADIN_CLI_ENTRY_NAME "olvadin_cli_main"
#if defined(_WIN32)
#define OLVADIN_CLI_EXPORT __declspec(dllexport)
#else
#define OLVADIN_CLI_EXPORT __attribute__((visibility("default")))
#endif

// Runs the tool on its arguments; returns the exit status.
extern "C" using OlvadinCliEntry = int (*)(int argc, char** argv);

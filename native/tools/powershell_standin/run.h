// What the stand-ins need from the system they run on: starting a program and
// waiting for its exit code, asking the script checker, finding programs, and
// running a test installer.
// run_posix.cpp and run_windows.cpp hold the two forms; CMake picks one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvra::standin {

namespace fs = std::filesystem;

// Sets up standard output and error so that bytes go out as written.
void prepare_output();

// Runs argv[0] with the other arguments, its output going to ours, and
// answers its exit code (POSIX: 8 bits, 128 + the signal for a killed one;
// Windows: the full 32 bits, a crash's NTSTATUS included).
int run_and_wait(const std::vector<std::string>& argv);

// Sends a request to the script checker listening on the Unix socket (the
// real PowerShell that the test kit keeps running, check.ps1) and answers its
// whole reply. POSIX only: the Windows build's tests have no real PowerShell.
[[nodiscard]] Result<std::string> ask_checker(const fs::path& socket, const std::string& request);

// This stand-in's own program file.
fs::path self_path();

// A program found on the program search path; a name with a folder stands
// as given.
std::optional<fs::path> find_on_path(const std::string& name);

// Whether this process already holds administrator rights, so that an
// "elevated" start needs no prompt.
bool runs_as_administrator();

// Runs a test installer with its arguments and answers its exit code
// (POSIX: a shell script that /bin/sh runs; Windows: a Windows program, or
// batch text that cmd.exe runs).
int run_test_installer(const fs::path& installer, const std::vector<std::string>& args);

}  // namespace kelvra::standin

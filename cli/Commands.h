#pragma once
// The subcommands of the veltran tool. Each add…Command function registers one subcommand with its
// options on the application; when the user picks it, parsing stores the command's action in `selected`,
// which main runs after parsing succeeded. Actions answer the process exit status (kExitSuccess or
// kExitFailure) and report failures on standard error themselves. Single-threaded set-up.

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace veltran::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // a transcription, download or other operation failed
inline constexpr int kExitUsage = 2;    // the command line itself is wrong

using CommandAction = std::function<int()>;

// Registers every subcommand and the global options on `app`. Parsing then only stores the chosen
// command's action in `selected` (and applies --log-level); nothing runs until the caller invokes it.
void buildApplication(CLI::App& app, CommandAction& selected);

void addTranscribeCommand(CLI::App& app, CommandAction& selected);
void addDetectLanguageCommand(CLI::App& app, CommandAction& selected);
void addStreamCommand(CLI::App& app, CommandAction& selected);
void addDevicesCommand(CLI::App& app, CommandAction& selected);
void addDownloadCommand(CLI::App& app, CommandAction& selected);
void addModelsCommand(CLI::App& app, CommandAction& selected);
void addConvertCommand(CLI::App& app, CommandAction& selected);
void addInspectCommand(CLI::App& app, CommandAction& selected);
void addRunModelCommand(CLI::App& app, CommandAction& selected);
void addMakeTestModelCommand(CLI::App& app, CommandAction& selected);
void addMergeReportCommand(CLI::App& app, CommandAction& selected);

// Writes "veltran: <subject>: <cause>" as one line on standard error.
void reportFailure(const std::string& subject, const std::string& cause);
// Writes "veltran: <cause>" as one line on standard error.
void reportFailure(const std::string& cause);

// A check that accepts the values `parse` accepts; a rejected value's message is what parse threw
// (std::invalid_argument), and the help shows `name` for the value.
CLI::Validator parsedBy(std::function<void(const std::string&)> parse, const std::string& name);

// Runs `work`; answers kExitSuccess, or kExitFailure after reporting what it threw with reportFailure
// under `subject` (the file, folder or model the command was working on).
int runReportingFailure(const std::string& subject, const std::function<void()>& work);

}  // namespace veltran::cli

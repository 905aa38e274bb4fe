// The companion's commands, each over the context and its parsed arguments;
// ctl.cpp dispatches to them and prints their help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/arguments.h"
#include "ctl/ctl.h"

namespace zp::ctl {

// Writes "ZPctl: <message>" as one line on the error stream and gives
// kExitFailed.
int Fail(Context& context, std::wstring_view message);

// Whether an engine runs: its instance mutex exists, in the global or the
// session's namespace.
bool EngineRunning(platform::Platform& platform);

// The whole content of a file; nullopt with *error set when it cannot be
// read.
std::optional<std::vector<std::byte>> ReadWholeFile(platform::Files& files, std::wstring_view path,
                                                    std::wstring* error);

int ConfigShow(Context& context, const ParsedArguments& args);
int ConfigExport(Context& context, const ParsedArguments& args);
int ConfigImport(Context& context, const ParsedArguments& args);
int ConfigGet(Context& context, const ParsedArguments& args);
int ConfigSet(Context& context, const ParsedArguments& args);
int ConfigReset(Context& context, const ParsedArguments& args);

int Reload(Context& context, const ParsedArguments& args);
int Exit(Context& context, const ParsedArguments& args);
int Trim(Context& context, const ParsedArguments& args);

int Status(Context& context, const ParsedArguments& args);
// The engine's responsiveness figure in percent, asked of its hidden window;
// nullopt while no window interface exists to ask it through (status then
// says "unknown").
std::optional<std::uint32_t> QueryResponsiveness(platform::Platform& platform);
int Autostart(Context& context, const ParsedArguments& args);
int Log(Context& context, const ParsedArguments& args);

int ProfileList(Context& context, const ParsedArguments& args);
int ProfileEngage(Context& context, const ParsedArguments& args);
int ProfileRelease(Context& context, const ParsedArguments& args);

}  // namespace zp::ctl

namespace zp::ctl {

// "yyyy-mm-dd", optionally followed by " " or "T" and "hh:mm" or
// "hh:mm:ss", read as UTC; nullopt for anything else or an impossible date.
std::optional<platform::FileTime> ParseUtcTime(std::wstring_view text);

}  // namespace zp::ctl

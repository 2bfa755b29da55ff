// The debugger-output channel: lines go to stderr when KELBROOK_DEBUG is set, else nowhere.
#pragma once

#include <string_view>

void OutputDebugString(std::string_view line);
bool DebugOutputEnabled();

// Per-user places of the data source's files. The original fixed names in a system folder become XDG
// locations; each can be overridden through the environment.
#pragma once

#include <string>

// ${XDG_STATE_HOME:-~/.local/state}/brisvane
std::string BrisvaneStateDir();
// $BRISVANE_LOG, else <state dir>/DS-VESKAN.LOG
std::string TraceLogPath();
// <state dir>/APPTWN.LOG, the name a trace has before its owner names it
std::string InitialTraceLogPath();
// $BRISVANE_INI, else ${XDG_CONFIG_HOME:-~/.config}/kelTWAIN.INI
std::string TraceIniPath();
// <state dir>/twain.bmp
std::string DefaultTransferFileName();
// Creates Dir and its missing parents, new ones readable by the user only. False when it cannot exist.
bool EnsurePrivateDir(const std::string& Dir);

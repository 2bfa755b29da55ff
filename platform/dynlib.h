// Run-time library loading: the outside libraries keep their Windows file names in the code and are
// found as Linux shared objects through the normal loader search (LD_LIBRARY_PATH, the calling object's
// RUNPATH such as $ORIGIN, the system directories), never through the current directory.
#pragma once

#include <string>
#include <string_view>

namespace DynLib {

// The Linux file name of a Windows library name, compared case-insensitively: "MULTICAM.DLL" is
// "libmulticam.so", "CONVCAMDLL.DLL" is "libconvcam.so", "TWAIN_32.DLL" is "libtwaindsm.so.2"; any other
// "NAME.DLL" becomes "libname.so". A name that is not a DLL name is returned unchanged.
std::string SonameOf(std::string_view windowsName);

// Loads the library (RTLD_NOW, local symbols); null when it is missing or cannot be loaded. Nothing is
// shown; the loader's reason goes to the debugger output. An absolute path is loaded as given; a
// relative path with a folder in it is refused, as it would be looked up from the current directory.
void* Load(std::string_view windowsName);
// The library when it is already loaded in the process (a new reference to it), else null; never
// loads a second copy.
void* LoadExisting(std::string_view windowsName);
// An exported entry, or null.
void* Symbol(void* handle, const char* name);
// Drops one reference; true on success. A null handle fails.
bool Free(void* handle);

// Registers proc to run at process exit (for a shared library: when it is unloaded). A proc registered
// before is not registered again, however often this is called; returns true when it was registered now.
bool RegisterExitProc(void (*proc)());

}  // namespace DynLib

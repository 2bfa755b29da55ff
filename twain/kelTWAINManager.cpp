#include "twain/kelTWAINManager.h"

#include <dlfcn.h>

#include <initializer_list>

TManagerEntry::TManagerEntry() {
  // RTLD_NOLOAD hands out a library only when it is already in the process.
  for (const char* name : {"libtwaindsm.so.2", "libtwaindsm.so"}) {
    void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) continue;
    if (void* entry = dlsym(library, "DSM_Entry")) {
      Library_ = library;
      Entry_ = reinterpret_cast<DSMENTRYPROC>(entry);
      return;
    }
    dlclose(library);
  }
  // A manager linked into the application itself.
  if (void* entry = dlsym(RTLD_DEFAULT, "DSM_Entry")) Entry_ = reinterpret_cast<DSMENTRYPROC>(entry);
}

TManagerEntry::~TManagerEntry() {
  if (Library_ != nullptr) dlclose(Library_);
}

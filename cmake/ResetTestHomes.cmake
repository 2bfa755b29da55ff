# cmake -DROOT=<folder> -DNAMES=<name>,<name>... -P ResetTestHomes.cmake: empties ROOT and makes one home per
# name in it, with the folders a new user's home has, so every run of the suite starts as a first start.
string(REPLACE "," ";" NAMES "${NAMES}")
file(REMOVE_RECURSE "${ROOT}")
foreach(name IN LISTS NAMES)
  set(home "${ROOT}/${name}")
  file(MAKE_DIRECTORY "${home}/.config" "${home}/.local/share" "${home}/.local/state" "${home}/.cache"
       "${home}/.runtime")
  # The toolkit accepts a runtime folder only when it is the user's alone.
  file(CHMOD "${home}/.runtime" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

# simdjson for a Debian multiarch cross build. Debian's libsimdjson-dev cannot be installed
# beside the native one for a second architecture, so the target gets only the runtime
# library (libsimdjson14:<arch>) and the headers of the native -dev package, which are the
# same for every architecture (the library picks its kernels at run time). This file gives
# CMake the same imported target as the -dev package's own configuration.
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "cmake/cross/simdjson is for cross builds with a multiarch toolchain file")
endif()
find_library(SIMDJSON_TARGET_LIBRARY NAMES libsimdjson.so.14 simdjson
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH)
find_path(SIMDJSON_INCLUDE_DIR simdjson.h PATHS /usr/include NO_DEFAULT_PATH)
if(NOT SIMDJSON_TARGET_LIBRARY OR NOT SIMDJSON_INCLUDE_DIR)
  set(simdjson_FOUND FALSE)
  set(simdjson_NOT_FOUND_MESSAGE
    "needs libsimdjson14:<arch> and the native libsimdjson-dev (scripts/install-cross-deps.sh)")
  return()
endif()
set(simdjson_VERSION 3.0.1)
if(NOT TARGET simdjson::simdjson)
  add_library(simdjson::simdjson SHARED IMPORTED)
  set_target_properties(simdjson::simdjson PROPERTIES
    IMPORTED_LOCATION ${SIMDJSON_TARGET_LIBRARY}
    IMPORTED_SONAME libsimdjson.so.14
    INTERFACE_INCLUDE_DIRECTORIES ${SIMDJSON_INCLUDE_DIR}
    INTERFACE_COMPILE_DEFINITIONS SIMDJSON_THREADS_ENABLED=1)
  if(TARGET Threads::Threads)
    set_target_properties(simdjson::simdjson PROPERTIES INTERFACE_LINK_LIBRARIES Threads::Threads)
  endif()
endif()
set(simdjson_FOUND TRUE)

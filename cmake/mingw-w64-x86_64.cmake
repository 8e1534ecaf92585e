# Cross toolchain for the Windows x86-64 console executable: Debian's
# mingw-w64 compilers in their posix threading flavour (std::thread and
# std::mutex need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ASTROVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ASTROVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ASTROVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ASTROVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ASTROVANE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ASTROVANE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come only from the mingw sysroot and from the
# prefix the dependencies were built into; the build host's /usr/include
# must never leak in.
set(CMAKE_FIND_ROOT_PATH /usr/${ASTROVANE_MINGW_TRIPLE})
if(DEFINED ENV{ASTROVANE_WINDOWS_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{ASTROVANE_WINDOWS_DEPS})
endif()
if(ASTROVANE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ASTROVANE_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

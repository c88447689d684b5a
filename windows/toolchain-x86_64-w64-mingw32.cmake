# Cross-build for 64-bit x64 Windows with Debian's mingw-w64 toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(SCO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SCO_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SCO_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${SCO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SCO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A kernel image links against nothing of the user-mode runtime, so the
# compiler checks must not try to link a user-mode program either.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

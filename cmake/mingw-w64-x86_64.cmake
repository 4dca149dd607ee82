# Cross build for 64-bit Windows with Debian's MinGW-w64 (the -posix thread
# model), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(varkel_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${varkel_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${varkel_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${varkel_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${varkel_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime goes into each program and the DLL, so nothing but
# the system's own DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

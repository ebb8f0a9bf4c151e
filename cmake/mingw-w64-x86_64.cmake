# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC in its POSIX-threads flavour,
# whose libstdc++ has std::thread, std::mutex and std::condition_variable (over winpthreads).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MOLTRAVINE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MOLTRAVINE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MOLTRAVINE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MOLTRAVINE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MOLTRAVINE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe with nothing beside it: the C++ and GCC runtimes and winpthreads are linked in, so the
# program runs on a machine that has never seen this compiler.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

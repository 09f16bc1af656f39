# Cross build for 32-bit x86 Linux with Debian's cross compiler and the
# target's glibc. A 64-bit Linux kernel runs the programs natively; they find
# the system's i386 libraries (libc6:i386, libstdc++6:i386).
set(toolchain_prefix i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

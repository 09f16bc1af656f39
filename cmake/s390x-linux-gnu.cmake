# Cross build for s390x Linux, a big-endian host, with Debian's cross
# compiler and the target's glibc. The kernel hands s390x programs to QEMU
# user emulation (binfmt_misc, from qemu-user-static), so the tests run the
# tool as they do natively; QEMU_LD_PREFIX in the environment (the test
# preset sets it) leads QEMU to the target's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(toolchain_prefix s390x-linux-gnu)
set(CMAKE_C_COMPILER ${toolchain_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${toolchain_prefix}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${toolchain_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross build for 64-bit ARM Linux with Debian's cross compiler: the tool
# static against musl (musl-dev:arm64, with CONTENT_REPAIR_MUSL), the test
# program against the target's glibc. The kernel hands aarch64 programs to
# QEMU user emulation (binfmt_misc, from qemu-user-static), so the tests run
# the tool as they do natively; QEMU_LD_PREFIX in the environment (the test
# preset sets it) leads QEMU to the test program's libraries.
set(toolchain_prefix aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

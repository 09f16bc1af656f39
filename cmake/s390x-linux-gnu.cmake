# Cross build for s390x Linux, a big-endian host, with Debian's cross
# compiler and the target's glibc. The kernel hands s390x programs to QEMU
# user emulation (binfmt_misc, from qemu-user-static), so the tests run the
# tool as they do natively; QEMU_LD_PREFIX in the environment (the test
# preset sets it) leads QEMU to the target's libraries.
set(toolchain_prefix s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Cross build for 64-bit Arm hosts with Debian's aarch64-linux-gnu tool chain.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# GoogleTest for arm64 comes from Debian's multiarch packages
# (dpkg --add-architecture arm64; libgtest-dev:arm64 libgmock-dev:arm64), whose
# archives lie in /usr/lib/aarch64-linux-gnu beside the host's headers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Binaries built for arm64 run here through qemu-user, called explicitly:
# binfmt_misc is not mounted on every machine that builds this.
find_program(VASKOR_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VASKOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VASKOR_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()

# Look for libraries and headers of the target only, programs of the build host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

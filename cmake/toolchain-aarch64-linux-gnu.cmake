# Cross build for arm64 (aarch64) on an amd64 Debian 12 machine, with
# Debian's cross toolchain and the libraries installed as :arm64 beside the
# machine's own (multiarch): scripts/install-deps --arm64 puts both there.
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# The :arm64 libraries live in /usr/lib/aarch64-linux-gnu of the machine's
# own root, so the root is the sysroot: CMake looks there through
# CMAKE_LIBRARY_ARCHITECTURE, pkg-config through its search path below.
# What the build runs (the tests, gtest_discover_tests listing them) runs
# under qemu-aarch64-static, which finds the arm64 dynamic loader
# (/lib/ld-linux-aarch64.so.1) and libraries in the same root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config sees only the arm64 .pc files (and the architecture-independent
# ones), never the machine's amd64 ones.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(VINDLE_QEMU_AARCH64 qemu-aarch64-static)
if(VINDLE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VINDLE_QEMU_AARCH64})
endif()

# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM (Debian arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KIRVANE_CROSS_TRIPLET aarch64-linux-gnu)
set(KIRVANE_CROSS_DEBIAN_ARCH arm64)
set(KIRVANE_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM with hardware floating point (Debian armhf),
# where long and time_t are 32 bits.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KIRVANE_CROSS_TRIPLET arm-linux-gnueabihf)
set(KIRVANE_CROSS_DEBIAN_ARCH armhf)
set(KIRVANE_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# SPDX-License-Identifier: MIT
# Shared part of the cross toolchains: Debian's cross compilers for
# KIRVANE_CROSS_TRIPLET, against the target's multiarch libraries (installed
# as package:ARCH beside the host's), with programs run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KIRVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KIRVANE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KIRVANE_CROSS_TRIPLET})
# Without -L: qemu with the cross toolchain's own loader against the
# multiarch libc hangs threaded programs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KIRVANE_CROSS_QEMU})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The host's pkg-config, reading only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KIRVANE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
# dpkg on the host would name its own architecture in the packages.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KIRVANE_CROSS_DEBIAN_ARCH})

// SPDX-License-Identifier: MIT
/* The target's python3 in a cross build: libpython3.11 of that architecture
 * under qemu-user, since its python3 package would replace the host's. */
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }

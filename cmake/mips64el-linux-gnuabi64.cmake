# mips64el (64-bit little-endian MIPS) Linux, with g++-mips64el-linux-gnuabi64 (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(VARDLE_TRIPLE mips64el-linux-gnuabi64)
set(VARDLE_QEMU mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# This cross compiler alone links without read-only relocations unless
# asked, and a Debian package is never built so.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,relro")

# mips64el (64-bit little-endian MIPS) Linux, with g++-mips64el-linux-gnuabi64 (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(VARDLE_TRIPLE mips64el-linux-gnuabi64)
set(VARDLE_QEMU mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

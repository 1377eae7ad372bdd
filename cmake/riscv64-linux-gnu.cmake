# riscv64 Linux, with g++-riscv64-linux-gnu (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(VARDLE_TRIPLE riscv64-linux-gnu)
set(VARDLE_QEMU riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

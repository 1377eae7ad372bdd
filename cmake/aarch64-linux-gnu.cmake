# arm64 Linux, with g++-aarch64-linux-gnu (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VARDLE_TRIPLE aarch64-linux-gnu)
set(VARDLE_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

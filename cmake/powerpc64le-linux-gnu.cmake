# ppc64el (64-bit little-endian POWER) Linux, with g++-powerpc64le-linux-gnu (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(VARDLE_TRIPLE powerpc64le-linux-gnu)
set(VARDLE_QEMU ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

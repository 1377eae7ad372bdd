# armel (32-bit ARM, soft-float ABI: older boards) Linux, with g++-arm-linux-gnueabi (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(VARDLE_TRIPLE arm-linux-gnueabi)
set(VARDLE_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

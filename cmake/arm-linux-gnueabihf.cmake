# armhf (32-bit ARM: the Raspberry Pi's 32-bit system) Linux, with g++-arm-linux-gnueabihf (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VARDLE_TRIPLE arm-linux-gnueabihf)
set(VARDLE_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

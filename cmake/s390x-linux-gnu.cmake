# s390x (IBM Z, big-endian) Linux, with g++-s390x-linux-gnu (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VARDLE_TRIPLE s390x-linux-gnu)
set(VARDLE_QEMU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Cross-builds for Linux on another processor with Debian's
# g++-<triple>; the tests run under qemu-user, with Debian's libraries
# for the target as the root.  The including file sets VARDLE_TRIPLE,
# VARDLE_QEMU (qemu's name for the processor) and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VARDLE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VARDLE_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VARDLE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(VARDLE_QEMU_${VARDLE_QEMU} NAMES qemu-${VARDLE_QEMU}-static qemu-${VARDLE_QEMU})
if(VARDLE_QEMU_${VARDLE_QEMU})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARDLE_QEMU_${VARDLE_QEMU}} -L /usr/${VARDLE_TRIPLE})
endif()

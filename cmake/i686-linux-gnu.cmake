# i686 (32-bit x86, Debian's i386) Linux, with g++-i686-linux-gnu (see linux-cross.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VARDLE_TRIPLE i686-linux-gnu)
set(VARDLE_QEMU i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# An x86-64 kernel runs i386 code itself; only the loader and libraries
# are the target's.  qemu-i386 (Debian 12's 7.2) is not used: a child
# that a dynamically linked program forks under it spins for ever.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/${VARDLE_TRIPLE}/lib/ld-linux.so.2
  --library-path /usr/${VARDLE_TRIPLE}/lib)

# Cross-builds for macOS with zig 0.11 as the C++ compiler: it carries
# macOS's libc headers and links Mach-O.  The including file sets
# VARDLE_ZIG_TARGET (x86_64-macos, aarch64-macos) and the processor.
# Nothing here can run what it builds.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)

execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig.sh
  OUTPUT_VARIABLE zig OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "zig could not be installed (scripts/zig.sh)")
endif()

# CMake wants one program each for the compiler and the archiver; zig is
# one program with many tools, so each gets a wrapper beside it.
get_filename_component(zigdir ${zig} DIRECTORY)
set(wraps ${zigdir}/wrap-${VARDLE_ZIG_TARGET})
# CMake passes -Wl,-v when it looks at the compiler, which zig's linker
# does not take.  The wrappers are written afresh each time, each under a
# name of this process's own first, since builds may configure at once.
string(RANDOM LENGTH 8 tag)
foreach(tool c++ cc ar ranlib)
  if(tool STREQUAL "c++" OR tool STREQUAL "cc")
    set(body "for a; do shift; [ \"$a\" = -Wl,-v ] || set -- \"$@\" \"$a\"; done\n")
    string(APPEND body "exec '${zig}' ${tool} -target ${VARDLE_ZIG_TARGET} \"$@\"\n")
  else()
    set(body "exec '${zig}' ${tool} \"$@\"\n")
  endif()
  file(WRITE ${wraps}/${tool}.${tag} "#!/bin/sh\n${body}")
  file(CHMOD ${wraps}/${tool}.${tag} PERMISSIONS OWNER_READ OWNER_WRITE
    OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(RENAME ${wraps}/${tool}.${tag} ${wraps}/${tool})
endforeach()
set(CMAKE_CXX_COMPILER ${wraps}/c++)
# The linker's debug map names each object file by its path, which would
# make two builds of one commit in two places differ: programs are
# linked without it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -s)
# GoogleTest, built from source for the tests, is C as well as C++.
set(CMAKE_C_COMPILER ${wraps}/cc)
find_program(CMAKE_INSTALL_NAME_TOOL NAMES llvm-install-name-tool
  llvm-install-name-tool-14 install_name_tool)
set(CMAKE_AR ${wraps}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${wraps}/ranlib CACHE FILEPATH "")
# zig picks the SDK and the oldest macOS it supports (11) itself.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# macOS on x86-64, with zig (see zig-macos.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VARDLE_ZIG_TARGET x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)

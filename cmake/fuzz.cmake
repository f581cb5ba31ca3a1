# libFuzzer targets of a core library (ZQ_FUZZ=ON, clang only).
#
#   zq_fuzz_targets(PREFIX SOURCES file... LINK target... TARGETS name...)
#
# builds the library a second time as zq_PREFIX_fuzz from SOURCES, with
# coverage instrumentation so that the fuzzers see inside it, and one
# executable PREFIX_fuzz_NAME a NAME from tests/fuzz/PREFIX_fuzz_NAME.cpp.
# LINK is what the instrumented library needs (another one's zq_*_fuzz, so
# that no uninstrumented copy of it slips in).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZQ_FUZZ needs clang (libFuzzer)")
endif()

set(ZQ_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined)

function(zq_fuzz_targets prefix)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK;TARGETS")
  set(lib zq_${prefix}_fuzz)
  add_library(${lib} STATIC ${arg_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${ZQ_FUZZ_SANITIZE})
  target_link_libraries(${lib} PUBLIC ${arg_LINK})
  foreach(name ${arg_TARGETS})
    set(exe ${prefix}_fuzz_${name})
    add_executable(${exe} ${PROJECT_SOURCE_DIR}/tests/fuzz/${exe}.cpp)
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer ${ZQ_FUZZ_SANITIZE})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer ${ZQ_FUZZ_SANITIZE})
    target_link_libraries(${exe} PRIVATE ${lib})
  endforeach()
endfunction()

# A library checked against an independent implementation in Python:
#
#   zq_interop_test(PREFIX LIBRARY WORK [TIMEOUT SECONDS])
#
# builds PREFIX_tool (tests/interop/PREFIX_tool.cpp: files in, files out)
# against LIBRARY and adds the test PREFIX_interop, which runs
# tests/interop/PREFIX_interop.py with the tool and a work directory WORK in
# the build tree. Exit code 77 (python3-cryptography is not installed)
# skips it.
find_program(ZQ_INTEROP_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

function(zq_interop_test prefix library work)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "TIMEOUT" "")
  add_executable(${prefix}_tool ${PROJECT_SOURCE_DIR}/tests/interop/${prefix}_tool.cpp)
  target_link_libraries(${prefix}_tool PRIVATE ${library})
  add_test(NAME ${prefix}_interop
           COMMAND ${ZQ_INTEROP_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/interop/${prefix}_interop.py
                   $<TARGET_FILE:${prefix}_tool> ${CMAKE_CURRENT_BINARY_DIR}/${work})
  set_tests_properties(${prefix}_interop PROPERTIES SKIP_RETURN_CODE 77)
  if(arg_TIMEOUT)
    set_tests_properties(${prefix}_interop PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()

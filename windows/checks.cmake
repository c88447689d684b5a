# The checks on the built image, run by ctest in this build (and, through
# the host build's tests/windows, in the host suites).
set(SCO_CHECKS ${SCO_WINDOWS}/checks)
set(SCO_FULL ${CMAKE_CURRENT_BINARY_DIR}/scoaudio.full.sys)

add_test(NAME windows.binary
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_binary.py
          --image ${SCO_SYS} --full ${SCO_FULL} --map ${SCO_MAP}
          --lib-dir ${SCO_WINDOWS}/lib --driver-lib $<TARGET_FILE:scoaudio_driver>
          --objdump ${SCO_OBJDUMP})

add_test(NAME windows.placement
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_placement.py
          --full ${SCO_FULL} --cxxfilt ${SCO_CXXFILT})

set(SCO_INF ${SCO_WINDOWS}/scoaudio.inf)
set(SCO_INF_FLAGS "")
foreach(flag ${SCO_KERNEL_PP_FLAGS})
  list(APPEND SCO_INF_FLAGS --flag=${flag})
endforeach()
add_test(NAME windows.inf
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_inf.py
          --inf ${SCO_INF} --binary-name ${SCO_SYS_NAME} --image ${SCO_SYS}
          --cxx ${CMAKE_CXX_COMPILER} ${SCO_INF_FLAGS})

# The checks themselves: each must name the fault planted in a copy.
add_test(NAME windows.checks_catch_faults
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/test_checks.py
          --image ${SCO_SYS} --full ${SCO_FULL} --map ${SCO_MAP}
          --lib-dir ${SCO_WINDOWS}/lib --driver-lib $<TARGET_FILE:scoaudio_driver>
          --objdump ${SCO_OBJDUMP} --cxxfilt ${SCO_CXXFILT}
          --inf ${SCO_INF} --cxx ${CMAKE_CXX_COMPILER} ${SCO_INF_FLAGS})

# Our platform headers against mingw-w64's, both compiled for x86.
find_program(SCO_HOST_CXX NAMES g++ c++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(SCO_HOST_OBJCOPY NAMES objcopy REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(SCO_HOST_OBJDUMP NAMES objdump REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(SCO_OBJCOPY ${SCO_MINGW_TRIPLE}-objcopy REQUIRED)
set(SCO_CROSS_FLAGS "")
foreach(flag ${SCO_KERNEL_PP_FLAGS})
  list(APPEND SCO_CROSS_FLAGS --cross-flag=${flag})
endforeach()
add_test(NAME windows.platform_layout
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_layout.py
          --list ${SCO_WINDOWS}/layout/platform.list
          --host-cxx ${SCO_HOST_CXX}
          --host-include ${SCO_ROOT}/platform/include --host-include ${SCO_ROOT}/platform
          --cross-cxx ${CMAKE_CXX_COMPILER} ${SCO_CROSS_FLAGS}
          --objcopy-host ${SCO_HOST_OBJCOPY} --objcopy-cross ${SCO_OBJCOPY}
          --objdump-host ${SCO_HOST_OBJDUMP} --objdump-cross ${SCO_OBJDUMP}
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/layout
          --driver-source ${SCO_ROOT}/audio)

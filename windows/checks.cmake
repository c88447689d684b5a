# The checks on the built image, run by ctest in this build (and, through
# the host build's tests/windows, in the host suites). The x64 build's are
# named windows64.*; each check is told the image's architecture.
set(SCO_CHECKS ${SCO_WINDOWS}/checks)
if(SCO_ARCH STREQUAL "amd64")
  set(SCO_TEST_PREFIX windows64)
else()
  set(SCO_TEST_PREFIX windows)
endif()
set(SCO_FULL ${CMAKE_CURRENT_BINARY_DIR}/scoaudio.full.sys)

add_test(NAME ${SCO_TEST_PREFIX}.binary
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_binary.py --arch ${SCO_ARCH}
          --image ${SCO_SYS} --full ${SCO_FULL} --map ${SCO_MAP}
          --lib-dir ${SCO_LIB_DIR} --driver-lib $<TARGET_FILE:scoaudio_driver>
          --objdump ${SCO_OBJDUMP})

add_test(NAME ${SCO_TEST_PREFIX}.placement
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_placement.py --arch ${SCO_ARCH}
          --full ${SCO_FULL} --cxxfilt ${SCO_CXXFILT})

set(SCO_INF ${SCO_WINDOWS}/scoaudio.inf)
set(SCO_INF_FLAGS "")
foreach(flag ${SCO_KERNEL_PP_FLAGS})
  list(APPEND SCO_INF_FLAGS --flag=${flag})
endforeach()
add_test(NAME ${SCO_TEST_PREFIX}.inf
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_inf.py --arch ${SCO_ARCH}
          --inf ${SCO_INF} --binary-name ${SCO_SYS_NAME} --image ${SCO_SYS}
          --cxx ${CMAKE_CXX_COMPILER} ${SCO_INF_FLAGS})

# The version resource that the file's properties and Device Manager show,
# against the INF's DriverVer and Provider.
add_test(NAME ${SCO_TEST_PREFIX}.version
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_version.py --arch ${SCO_ARCH}
          --image ${SCO_SYS} --inf ${SCO_INF} --binary-name ${SCO_SYS_NAME})

# The checks themselves: each must name the fault planted in a copy.
add_test(NAME ${SCO_TEST_PREFIX}.checks_catch_faults
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/test_checks.py --arch ${SCO_ARCH}
          --image ${SCO_SYS} --full ${SCO_FULL} --map ${SCO_MAP}
          --lib-dir ${SCO_LIB_DIR} --driver-lib $<TARGET_FILE:scoaudio_driver>
          --objdump ${SCO_OBJDUMP} --cxxfilt ${SCO_CXXFILT}
          --inf ${SCO_INF} --cxx ${CMAKE_CXX_COMPILER} ${SCO_INF_FLAGS})

# Our platform headers against mingw-w64's, both compiled for the image's
# architecture (the host compiler with -m32 or -m64).
find_program(SCO_HOST_CXX NAMES g++ c++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(SCO_HOST_OBJCOPY NAMES objcopy REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(SCO_HOST_OBJDUMP NAMES objdump REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(SCO_OBJCOPY ${SCO_MINGW_TRIPLE}-objcopy REQUIRED)
set(SCO_CROSS_FLAGS "")
foreach(flag ${SCO_KERNEL_PP_FLAGS})
  list(APPEND SCO_CROSS_FLAGS --cross-flag=${flag})
endforeach()
add_test(NAME ${SCO_TEST_PREFIX}.platform_layout
  COMMAND ${Python3_EXECUTABLE} ${SCO_CHECKS}/check_layout.py --arch ${SCO_ARCH}
          --list ${SCO_WINDOWS}/layout/platform.list
          --host-cxx ${SCO_HOST_CXX}
          --host-include ${SCO_ROOT}/platform/include --host-include ${SCO_ROOT}/platform
          --cross-cxx ${CMAKE_CXX_COMPILER} ${SCO_CROSS_FLAGS}
          --objcopy-host ${SCO_HOST_OBJCOPY} --objcopy-cross ${SCO_OBJCOPY}
          --objdump-host ${SCO_HOST_OBJDUMP} --objdump-cross ${SCO_OBJDUMP}
          --workdir ${CMAKE_CURRENT_BINARY_DIR}/layout
          --driver-source ${SCO_ROOT}/audio)

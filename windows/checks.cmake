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

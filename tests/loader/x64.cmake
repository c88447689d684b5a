# The loader's tests on a small x64 image, in the 64-bit model.
find_program(SCO_LOADER_CXX64 x86_64-w64-mingw32-g++)
find_program(SCO_LOADER_DLLTOOL64 x86_64-w64-mingw32-dlltool)
if(NOT (SCO_LOADER_CXX64 AND SCO_LOADER_DLLTOOL64))
  message(STATUS "x86_64-w64-mingw32-g++ not found: the loader's x64 tests are not built")
  return()
endif()

set(images ${CMAKE_CURRENT_BINARY_DIR}/images)
set(implib ${images}/libtiny64.a)
add_custom_command(OUTPUT ${implib}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${images}
  COMMAND ${SCO_LOADER_DLLTOOL64} --input-def ${CMAKE_CURRENT_SOURCE_DIR}/images/tiny64.def
          --output-lib ${implib}
  DEPENDS images/tiny64.def
  VERBATIM)
set(image ${images}/tiny64.sys)
add_custom_command(OUTPUT ${image}
  COMMAND ${SCO_LOADER_CXX64} -std=c++20 -O2 -Wall -Wextra -ffreestanding
          -fno-exceptions -fno-rtti -mno-80387 -mno-mmx -mno-avx
          -fno-stack-protector -mno-stack-arg-probe
          -nostdlib -nostartfiles
          -Wl,--subsystem,native -Wl,--entry,DriverEntry -Wl,--image-base,0x140000000
          -Wl,--file-alignment,0x200,--section-alignment,0x1000 -Wl,--dynamicbase,--nxcompat
          -Wl,--disable-auto-import,--disable-runtime-pseudo-reloc
          -o ${image} ${CMAKE_CURRENT_SOURCE_DIR}/images/tiny64.cpp ${implib}
  DEPENDS images/tiny64.cpp images/tiny_types.h ${implib}
  COMMENT "Test image tiny64.sys"
  VERBATIM)
add_custom_target(loader_test_images64 DEPENDS ${image})

sco_loader_suite(loader64_tests loader64_test.cpp loader_test_images64 ${images}
  ${CMAKE_SOURCE_DIR}/windows/lib/amd64)

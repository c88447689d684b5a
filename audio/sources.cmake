# The driver's sources: one list for both builds. The host build compiles
# them against the model's platform headers (audio/CMakeLists.txt), the
# Windows build against mingw-w64's kernel headers (windows/CMakeLists.txt).
set(SCO_DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sco_unknown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sco_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sco_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/property_helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/topology_miniport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/topology_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/guids.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wave_miniport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wave_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wave_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dma_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/copies.cpp
)

# A source file in audio/ that the list leaves out would be built by neither
# build; say so at configure time instead.
file(GLOB _sco_driver_files ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
foreach(_f IN LISTS _sco_driver_files)
  if(NOT _f IN_LIST SCO_DRIVER_SOURCES)
    message(FATAL_ERROR "${_f} is not in the driver's source list (audio/sources.cmake)")
  endif()
endforeach()

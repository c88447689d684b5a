# The wave miniport, its stream and the stream's DMA channel.
set(SCO_WAVE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/wave_miniport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wave_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wave_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dma_channel.cpp
)

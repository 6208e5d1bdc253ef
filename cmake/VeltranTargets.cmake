# veltran_add_library(NAME [PUBLIC deps...] [PRIVATE deps...])
# One static library from the .cpp files of the calling folder (not its subfolders). Headers are
# included by their path from the repository root ("engine/audio/AudioFile.h").
function(veltran_add_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${ARGN})
endfunction()

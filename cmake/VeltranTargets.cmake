# veltran_add_library(NAME [PUBLIC deps...] [PRIVATE deps...])
# One static library from the .cpp files of the calling folder (not its subfolders). Headers are
# included by their path from the repository root ("engine/audio/AudioFile.h"), in the tree and once
# installed (under include/veltran). Every library is exported for find_package(Veltran). The code is
# position-independent so that shared objects (the Python extension module, a user's plugin) can take
# it in; calls inside it stay direct (no semantic interposition), as in an executable.
function(veltran_add_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                            $<INSTALL_INTERFACE:${VELTRAN_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -fno-semantic-interposition)
  target_link_libraries(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VELTRAN_LIBRARIES ${name})
endfunction()

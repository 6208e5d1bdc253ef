# What `cmake --install` puts where, and the Debian packages CPack makes of it:
#   libveltran-dev  the static libraries, the public headers, the CMake package and pkg-config file
#   veltran         the command-line tool, its man page, the bundled demo model and the server's
#                   systemd user unit
#   parlavo         the tray app, its desktop entry, icon, key-access udev rule and man page
#   python3-veltran the Python package `import veltran` (with -DVELTRAN_BUILD_PYTHON=ON)
include(CMakePackageConfigHelpers)

set(VELTRAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Veltran)

# The headers a program using the library compiles against: the facade and everything it includes,
# followed through the tree; the runtime's other internals stay private.
function(veltran_public_headers out)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST seen OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      continue()
    endif()
    list(APPEND seen ${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# ---- libveltran-dev ----
get_property(veltran_libraries GLOBAL PROPERTY VELTRAN_LIBRARIES)
install(TARGETS ${veltran_libraries} QuorvaneCore EXPORT VeltranTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libveltran-dev)
install(EXPORT VeltranTargets NAMESPACE Veltran:: DESTINATION ${VELTRAN_CMAKE_DIR} COMPONENT libveltran-dev)

veltran_public_headers(public_headers engine/Veltran.h engine/SegmentStream.h engine/Models.h engine/results/ResultWriters.h)
foreach(header IN LISTS public_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${VELTRAN_INSTALL_INCLUDEDIR}/${folder} COMPONENT libveltran-dev)
endforeach()

configure_package_config_file(cmake/VeltranConfig.cmake.in ${CMAKE_BINARY_DIR}/VeltranConfig.cmake
                              INSTALL_DESTINATION ${VELTRAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VeltranConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VeltranConfig.cmake ${CMAKE_BINARY_DIR}/VeltranConfigVersion.cmake
              cmake/VeltranDependencies.cmake
        DESTINATION ${VELTRAN_CMAKE_DIR} COMPONENT libveltran-dev)

# pkg-config lists the libraries from the facade down, so a static link resolves in one pass.
set(VELTRAN_PKGCONFIG_LIBS "")
foreach(library Veltran VeltranPipeline VeltranDecoding VeltranAudio VeltranText VeltranModels VeltranConversion
                VeltranResults VeltranCommon QuorvaneHub QuorvaneRuntime QuorvaneKernels QuorvaneBase)
  string(APPEND VELTRAN_PKGCONFIG_LIBS " -l${library}")
endforeach()
# Relative to the .pc file itself, so the same file serves /usr, /usr/local and a staging root.
file(RELATIVE_PATH VELTRAN_PKGCONFIG_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/veltran.pc.in ${CMAKE_BINARY_DIR}/veltran.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/veltran.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT libveltran-dev)

# ---- man pages, made from the programs' own --help ----
function(veltran_man_page program summary component)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program} "-DSUMMARY=${summary}"
            -DVERSION=${PROJECT_VERSION} -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    COMMAND gzip -9nf ${page}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake VERBATIM)
  add_custom_target(${program}-man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# ---- veltran ----
install(TARGETS veltran RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT veltran)
veltran_man_page(veltran "on-device speech recognition with Whisper models" veltran)
# The model `veltran serve` starts with, as server/CMakeLists.txt lays it out in the build folder, without
# the prepared weights that runs from the build folder leave in it (they are made again where needed).
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/veltran/models/demo-en DESTINATION ${CMAKE_INSTALL_DATADIR}/veltran/models
        COMPONENT veltran PATTERN "*.prepared" EXCLUDE)
install(FILES packaging/veltran.service DESTINATION lib/systemd/user COMPONENT veltran)

# ---- parlavo ----
if(TARGET parlavo)
  install(TARGETS parlavo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT parlavo)
  veltran_man_page(parlavo "hold a key to dictate into any window" parlavo)
  install(FILES packaging/parlavo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT parlavo)
  install(FILES packaging/icons/parlavo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          COMPONENT parlavo)
  install(FILES packaging/70-parlavo-uinput.rules DESTINATION lib/udev/rules.d COMPONENT parlavo)
endif()

# ---- python3-veltran: python/CMakeLists.txt ----

include(VeltranPackaging)

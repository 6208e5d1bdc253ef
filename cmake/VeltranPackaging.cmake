# Debian packages of the install components (`cpack -G DEB` in the build folder, or scripts/package.sh).
# Each package carries its copyright file and changelog; Depends of the programs come from the shared
# libraries they link (dpkg-shlibdeps); the development package names the -dev packages its static
# libraries need at link time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Veltran and Parlavo developers")
set(CPACK_PACKAGE_CONTACT "Veltran and Parlavo developers <developers@veltran.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private on-device speech recognition")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://veltran.org")
set(CPACK_COMPONENTS_ALL libveltran-dev veltran)
if(TARGET parlavo)
  list(APPEND CPACK_COMPONENTS_ALL parlavo)
endif()
if(TARGET veltran-python)
  list(APPEND CPACK_COMPONENTS_ALL python3-veltran)
endif()

set(CPACK_DEBIAN_LIBVELTRAN-DEV_PACKAGE_NAME libveltran-dev)
set(CPACK_DEBIAN_LIBVELTRAN-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBVELTRAN-DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_LIBVELTRAN-DEV_PACKAGE_DEPENDS
    "libavformat-dev, libavcodec-dev, libavutil-dev, libswresample-dev, portaudio19-dev, libasound2-dev, libopenblas-dev, libdnnl-dev, \
libfftw3-dev, libcurl4-openssl-dev, libssl-dev, libicu-dev, libcld2-dev, zlib1g-dev, libpoppler-cpp-dev, nlohmann-json3-dev, \
pkg-config")
set(CPACK_COMPONENT_LIBVELTRAN-DEV_DESCRIPTION "speech recognition library (development files)
 Veltran runs the Whisper model family on the CPU: audio decoding, log-mel
 spectrogram, encoder, decoder with key-value cache, timestamps, word timings,
 voice-activity chunking, batch and streaming transcription, JSON/SRT/WebVTT
 output and model download. This package holds the static libraries, the
 headers, the CMake package (find_package(Veltran)) and a pkg-config file.")

set(CPACK_DEBIAN_VELTRAN_PACKAGE_NAME veltran)
set(CPACK_DEBIAN_VELTRAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_VELTRAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/veltran/prerm)
set(CPACK_COMPONENT_VELTRAN_DESCRIPTION "command-line speech recognition with Whisper models
 veltran transcribes audio and video files on the local machine, streams from
 the microphone, detects the spoken language, and downloads, converts and
 inspects models. Nothing leaves the machine.")

set(CPACK_DEBIAN_PARLAVO_PACKAGE_NAME parlavo)
set(CPACK_DEBIAN_PARLAVO_PACKAGE_SECTION sound)
# The bundled interface symbols are SVG, drawn by Qt's SVG plugin, which no binary links.
set(CPACK_DEBIAN_PARLAVO_PACKAGE_DEPENDS "libqt6svg6")
# Qt's Wayland plugin draws the windows natively in a Wayland session (without it, through XWayland).
set(CPACK_DEBIAN_PARLAVO_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_COMPONENT_PARLAVO_DESCRIPTION "hold a key to dictate into any window
 Parlavo is a tray application: hold the trigger key to dictate, or
 double-press it for hands-free, and the recognised text is pasted into the
 focused window. Speech is recognised on the machine itself; nothing leaves it.")

set(CPACK_DEBIAN_PYTHON3-VELTRAN_PACKAGE_NAME python3-veltran)
set(CPACK_DEBIAN_PYTHON3-VELTRAN_PACKAGE_SECTION python)
# The extension module is built for one Python version; NumPy is loaded when the module is.
if(TARGET veltran-python)
  set(python_version ${VELTRAN_PYTHON_VERSION_MAJOR}.${VELTRAN_PYTHON_VERSION_MINOR})
  math(EXPR python_next_minor "${VELTRAN_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON3-VELTRAN_PACKAGE_DEPENDS
      "python3 (>= ${python_version}), python3 (<< ${VELTRAN_PYTHON_VERSION_MAJOR}.${python_next_minor}), python3-numpy")
endif()
set(CPACK_COMPONENT_PYTHON3-VELTRAN_DESCRIPTION "speech recognition with Whisper models for Python
 import veltran: load a Whisper model by name or folder and transcribe files
 or NumPy arrays on the local machine. Segments arrive while decoding goes
 on; the engine runs without holding the GIL. Nothing leaves the machine.")

# Every package gets its copyright file and the project's changelog (gzip -n keeps it reproducible).
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(packaging-changelog ALL DEPENDS ${changelog})
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  install(FILES packaging/debian/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${component}
          COMPONENT ${component})
endforeach()

include(CPack)

# What an application builds on, and the Debian packages (included after the programs):
#   <prefix>/lib/libtelvane_{library,engine,components}.so.<version>   the pack's layers
#   <prefix>/include/telvane/          the public headers (#include <telvane/FFEncode.h>)
#   <prefix>/include/telvane/LibAV/    the FFmpeg 7.1 headers they use
#   <prefix>/lib/cmake/Telvane/        find_package(Telvane): Telvane::Components, ::Engine, ::Library
#   <prefix>/lib/pkgconfig/telvane.pc  pkg-config --cflags --libs telvane
# The shared libraries are linked from the objects the in-tree static libraries are made
# of (position-independent), so the programs and tests keep linking the static ones and
# each object is in exactly one shared library. They come from the plain build only.
if(TELVANE_SANITIZE)
  return()
endif()

include(CMakePackageConfigHelpers)

# The components library also carries the frame output adapter.
set(TELVANE_LAYER_OBJECTS_library $<TARGET_OBJECTS:telvane_library>)
set(TELVANE_LAYER_OBJECTS_engine $<TARGET_OBJECTS:telvane_engine>)
set(TELVANE_LAYER_OBJECTS_components $<TARGET_OBJECTS:telvane_components> $<TARGET_OBJECTS:telvane_frameoutput>)
set(below "")
foreach(layer library engine components)
  set(target telvane_${layer}_shared)
  add_library(${target} SHARED ${TELVANE_LAYER_OBJECTS_${layer}})
  string(SUBSTRING "${layer}" 0 1 first)
  string(TOUPPER "${first}" first)
  string(SUBSTRING "${layer}" 1 -1 rest)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME telvane_${layer} EXPORT_NAME "${first}${rest}"
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib"
    # A layer finds the layers below it next to itself, wherever the prefix is.
    INSTALL_RPATH "$ORIGIN")
  # Every symbol a layer uses is in it or below it.
  target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  if(below)
    target_link_libraries(${target} PUBLIC ${below})
  else()
    target_link_libraries(${target} PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
    target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:include> $<INSTALL_INTERFACE:include/telvane/LibAV>)
  endif()
  set(below ${target})
endforeach()

install(TARGETS telvane_library_shared telvane_engine_shared telvane_components_shared EXPORT TelvaneTargets
  LIBRARY DESTINATION lib COMPONENT Runtime NAMELINK_COMPONENT Development)

# The public headers: the components, the format converter, the frame output adapter, the
# logger and what their declarations use; never the engine's internals or the binding slots.
install(FILES
  Src/Components/FFDecode.h Src/Components/FFEncode.h Src/Engine/FFmpegEvents.h
  Src/Library/FFBaseComponent.h Src/Library/FFLog.h Src/Library/FFUtils.h Src/Library/FormatConvert.h
  Src/Library/ThreadAnnotations.h
  apps/frame_output/FrameOutput.h
  DESTINATION include/telvane COMPONENT Development)
foreach(lib avutil avcodec avformat avfilter avdevice swscale swresample postproc)
  install(DIRECTORY "${FFMPEG_INCLUDEDIR}/lib${lib}" DESTINATION include/telvane/LibAV COMPONENT Development)
endforeach()

install(EXPORT TelvaneTargets NAMESPACE Telvane:: DESTINATION lib/cmake/Telvane COMPONENT Development)
configure_package_config_file(cmake/TelvaneConfig.cmake.in "${CMAKE_BINARY_DIR}/TelvaneConfig.cmake"
  INSTALL_DESTINATION lib/cmake/Telvane PATH_VARS TELVANE_PROGRAM_DIR)
# The pack's version is that of its components (10.6); a request for any earlier one is met.
write_basic_package_version_file("${CMAKE_BINARY_DIR}/TelvaneConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY AnyNewerVersion)
install(FILES "${CMAKE_BINARY_DIR}/TelvaneConfig.cmake" "${CMAKE_BINARY_DIR}/TelvaneConfigVersion.cmake"
  DESTINATION lib/cmake/Telvane COMPONENT Development)
configure_file(cmake/telvane.pc.in "${CMAKE_BINARY_DIR}/telvane.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/telvane.pc" DESTINATION lib/pkgconfig COMPONENT Development)

# Debian packages (scripts/package): telvane_<version>_amd64.deb with the programs, their
# LibAV folder and the shared libraries; telvane-dev with the headers, the CMake package
# and telvane.pc. Depends of the programs' package come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvane)
set(CPACK_PACKAGE_VENDOR Corvanex)
set(CPACK_PACKAGE_CONTACT "Corvanex <telvane@corvanex.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://corvanex.example")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME telvane)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION video)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/lib usr/lib/telvane/LibAV)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The shared libraries' shlibs entries (the LibAV folder's libraries are the programs'
# own and get none) and the loader cache's trigger.
configure_file(packaging/shlibs.in "${CMAKE_BINARY_DIR}/packaging/shlibs" @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/shlibs"
  "${CMAKE_SOURCE_DIR}/packaging/triggers")
install(FILES packaging/telvane.lintian-overrides DESTINATION share/lintian/overrides RENAME telvane
  COMPONENT Runtime)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "media conversion programs and components over FFmpeg 7.1
roderuz converts media files from a command line; Jorrin converts lists of
files with options per file; Pellumo shows the frames a conversion hands
over; telvane-info shows the versions and licences of the media libraries.
The FFmpeg 7.1 libraries the programs load come with them, in
/usr/lib/telvane/LibAV, and so do the pack's shared libraries.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME telvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "telvane (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE amd64)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "media components over FFmpeg 7.1 (development files)
The headers of the encoder and decoder components, the format converter,
the frame output adapter and the logger, with the FFmpeg 7.1 headers they
use, the CMake package (find_package(Telvane)) and telvane.pc.")
include(CPack)

# Everything the install rules take from the build (scripts/package builds this target).
add_custom_target(telvane_package_files)
add_dependencies(telvane_package_files roderuz telvane-info telvane_library_shared telvane_engine_shared
  telvane_components_shared)
foreach(program Jorrin Pellumo)
  if(TARGET ${program})
    add_dependencies(telvane_package_files ${program})
  endif()
endforeach()

# Install layout of the programs (included before the programs' folders):
#   <prefix>/lib/telvane/        the programs, and LibAV/ with the FFmpeg 7.1 libraries they load
#   <prefix>/bin/                a link to each program
#   <prefix>/share/applications  desktop entries, <prefix>/share/icons their icons
#   <prefix>/share/man/man1      the programs' manual pages
#   <prefix>/share/doc/telvane   the licence texts (copyright) and the change log
# Install rules that name no component belong to the programs' package ("Runtime"); the
# development files name theirs ("Development", cmake/Package.cmake).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME Runtime)
set(TELVANE_PROGRAM_DIR "lib/telvane")

# The LibAV folder: the libraries of the cache, under the names the loader looks for.
foreach(lib avutil.so.59 swscale.so.8 swresample.so.5 avcodec.so.61 avformat.so.61 avfilter.so.10 avdevice.so.61
            postproc.so.58)
  file(REAL_PATH "${FFMPEG_LIBDIR}/lib${lib}" real)
  install(FILES "${real}" DESTINATION "${TELVANE_PROGRAM_DIR}/LibAV" RENAME "lib${lib}")
endforeach()

# The licence texts and the change log, for each package (Debian keeps a package's under
# its own name).
foreach(package telvane telvane-dev)
  if(package STREQUAL "telvane")
    set(component Runtime)
  else()
    set(component Development)
  endif()
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" DESTINATION "share/doc/${package}" COMPONENT ${component})
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/${package}\")
    execute_process(COMMAND gzip -9nc \"${CMAKE_SOURCE_DIR}/packaging/changelog\"
      OUTPUT_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/doc/${package}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT ${component})
endforeach()

# Installs a program in <prefix>/lib/telvane beside the LibAV folder and a link to it in
# <prefix>/bin. With ADesktopFile (a template with @TELVANE_PROGRAM_PATH@ for the installed
# program, ".in" dropped from its name), also the desktop entry and its icon
# (<program>.svg beside the template). A manual page docs/man/<program>.1 goes with it.
function(telvane_install_program ATarget)
  set(dir "${TELVANE_PROGRAM_DIR}")
  install(TARGETS ${ATarget} RUNTIME DESTINATION ${dir})
  install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK \"../${dir}/${ATarget}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${ATarget}\" SYMBOLIC)")
  if(ARGC GREATER 1)
    set(template "${ARGV1}")
    # The .desktop file names the program where this install puts it (the prefix given to
    # cmake --install, not only the configured one).
    get_filename_component(desktop "${template}" NAME)
    string(REGEX REPLACE "\\.in$" "" desktop "${desktop}")
    install(CODE "set(TELVANE_PROGRAM_PATH \"\${CMAKE_INSTALL_PREFIX}/${dir}/${ATarget}\")
      configure_file(\"${template}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/${desktop}\" @ONLY)")
    get_filename_component(folder "${template}" DIRECTORY)
    install(FILES "${folder}/${ATarget}.svg" DESTINATION share/icons/hicolor/scalable/apps)
  endif()
  set(man "${CMAKE_SOURCE_DIR}/docs/man/${ATarget}.1")
  if(EXISTS "${man}")
    install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/man/man1\")
      execute_process(COMMAND gzip -9nc \"${man}\"
        OUTPUT_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/man/man1/${ATarget}.1.gz\" COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endfunction()

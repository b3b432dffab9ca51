# The decoding stage of --decode: recognition by content, HTML/XML references, JSON and script
# string escapes, mail through GMime, PDF pages through poppler's GLib interface in a program of
# their own (velloran-pdf-reader, the only one that links poppler), and web archives record by
# record with their HTTP bodies decoded (zlib, brotli, zstd). The HTML5 reference table
# is generated at build time from Python's html.entities, the maintained copy Debian ships, not
# typed here.
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-glib)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_program(VELLORAN_REFERENCE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(_references ${CMAKE_CURRENT_BINARY_DIR}/decode/HtmlReferences.inc)
add_custom_command(OUTPUT ${_references}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/decode
  COMMAND ${VELLORAN_REFERENCE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/decode/make-references.py ${_references}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/decode/make-references.py
  COMMENT "Generating the HTML5 reference table")
target_sources(VelloranHarvest PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/ArchiveMembers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/ByteSources.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/DocumentTexts.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/HttpBody.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/MailParts.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/MarkupReferences.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/PdfPages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/Recognise.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/StringEscapes.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/TextFilter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/TransferCodings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/decode/WarcRecords.cpp
  ${_references})
target_include_directories(VelloranHarvest PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/decode
  PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/decode)
target_link_libraries(VelloranHarvest PRIVATE PkgConfig::GMIME PkgConfig::BROTLIDEC PkgConfig::ZSTD
  ${CMAKE_DL_LIBS})

# The PDF reader, built beside the tools (where they look for it first) and installed in libexec,
# where the installed tools and module look for it last.
add_executable(velloran-pdf-reader ${CMAKE_CURRENT_SOURCE_DIR}/decode/PdfReader.cpp)
target_link_libraries(velloran-pdf-reader PRIVATE PkgConfig::POPPLER Threads::Threads)
set_target_properties(velloran-pdf-reader PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/cli)
install(TARGETS velloran-pdf-reader RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/velloran)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/decode/PdfPages.cpp PROPERTIES
  COMPILE_DEFINITIONS VELLORAN_LIBEXEC_DIR="${CMAKE_INSTALL_FULL_LIBEXECDIR}/velloran")
# Whatever links the library can read a PDF once it is built.
add_dependencies(VelloranHarvest velloran-pdf-reader)

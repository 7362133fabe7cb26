# The collector's web pages: our page files (src/web/pages) and uPlot's dist files (npm,
# installed into .deps by scripts/setup.sh) embedded into the binary at build time.
set(NODE_AGENT_UPLOT_DIST ${CMAKE_SOURCE_DIR}/.deps/node_modules/uplot/dist)
foreach(f uPlot.iife.min.js uPlot.min.css)
  if(NOT EXISTS ${NODE_AGENT_UPLOT_DIST}/${f})
    message(FATAL_ERROR "${NODE_AGENT_UPLOT_DIST}/${f} is missing: run scripts/setup.sh, "
                        "which installs uPlot with npm into .deps")
  endif()
endforeach()
file(GLOB web_page_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pages/*)
set(web_embed_list "")
set(web_embed_depends "")
foreach(f ${web_page_files} ${NODE_AGENT_UPLOT_DIST}/uPlot.iife.min.js ${NODE_AGENT_UPLOT_DIST}/uPlot.min.css)
  get_filename_component(n ${f} NAME)
  list(APPEND web_embed_list "${n}=${f}")
  list(APPEND web_embed_depends ${f})
endforeach()
string(REPLACE ";" "|" web_embed_arg "${web_embed_list}")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/web_embedded_files.cpp
  COMMAND ${CMAKE_COMMAND} "-DFILES=${web_embed_arg}"
          -DOUTPUT=${CMAKE_BINARY_DIR}/generated/web_embedded_files.cpp
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
  DEPENDS ${web_embed_depends} ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake
  COMMENT "Embedding the collector's web pages"
  VERBATIM)
target_sources(nodeagent_web PRIVATE ${CMAKE_BINARY_DIR}/generated/web_embedded_files.cpp)

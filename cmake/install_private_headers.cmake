# Run by `cmake --install`: installs the private headers that the public
# header reaches, as the compiler finds them, so the list follows the code.
# Set by the caller: VASMID_CXX, VASMID_SOURCE_DIR, VASMID_INCLUDE_DEST.
execute_process(
  COMMAND ${VASMID_CXX} -std=c++20 -MM -I${VASMID_SOURCE_DIR}/include -I${VASMID_SOURCE_DIR}/src
          ${VASMID_SOURCE_DIR}/include/vasmid_server/vasmid_server.hpp
  OUTPUT_VARIABLE deps COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "${VASMID_SOURCE_DIR}/src/[^ \\\n]+\\.hpp" headers "${deps}")
foreach(header IN LISTS headers)
  file(RELATIVE_PATH rel ${VASMID_SOURCE_DIR}/src ${header})
  get_filename_component(dir ${rel} DIRECTORY)
  file(INSTALL ${header} DESTINATION ${CMAKE_INSTALL_PREFIX}/${VASMID_INCLUDE_DEST}/${dir})
endforeach()

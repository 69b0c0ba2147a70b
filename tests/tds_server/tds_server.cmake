# The scripted test server as a static library (its own encoders, never the
# client's code) and the tds-test-server program. Included from the top-level
# CMakeLists.txt in every build but the fuzz build, so that tools/sqlkeep-sim
# has it also when the tests are off.
file(GLOB TDS_SERVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER TDS_SERVER_SOURCES EXCLUDE REGEX ".*/main\\.cpp$")
if(TDS_SERVER_SOURCES)
  add_library(tds_test_server STATIC ${TDS_SERVER_SOURCES})
  target_include_directories(tds_test_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(tds_test_server PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(tds_test_server PUBLIC pthread)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
    add_executable(tds-test-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
    target_link_libraries(tds-test-server PRIVATE tds_test_server)
  endif()
endif()

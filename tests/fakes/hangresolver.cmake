# A resolver that never answers for names under "hang.test", preloaded (LD_PRELOAD) into the service by end-to-end tests.
add_library(hangresolver SHARED ${CMAKE_CURRENT_LIST_DIR}/hangresolver.cpp)
target_link_libraries(hangresolver PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(hangresolver PROPERTIES AUTOMOC OFF LIBRARY_OUTPUT_DIRECTORY ${POBRID_TEST_BIN_DIR})

# Run by ctest after the discovered client_matrix_tests are added: they carry both labels.
if(client_matrix_tests_TESTS)
  set_tests_properties(${client_matrix_tests_TESTS} PROPERTIES LABELS "transport;interop")
endif()

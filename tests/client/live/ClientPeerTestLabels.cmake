# Run by ctest after the discovered client_peer_tests are added: they carry both labels.
if(client_peer_tests_TESTS)
  set_tests_properties(${client_peer_tests_TESTS} PROPERTIES LABELS "client;interop")
endif()

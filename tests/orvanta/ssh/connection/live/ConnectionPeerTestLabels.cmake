# Run by ctest after the discovered connection_peer_tests are added: they carry both labels.
if(connection_peer_tests_TESTS)
  set_tests_properties(${connection_peer_tests_TESTS} PROPERTIES LABELS "connection;interop")
endif()
